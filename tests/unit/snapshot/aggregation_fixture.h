// Location databases shared by the aggregation tests: a handful of networks
// with known codes, built by the fixture generator and opened with locate::Init.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "common/local_isp.h"
#include "common/locate/locate.h"
#include "corvane/aggregate/aggregate.h"
#include "corvane/aggregate/exceptional_flows.h"
#include "fixture_db.h"

namespace corvane::testing {

using locate::Location;

// Codes of the fixture networks; Proto follows the address family.
inline const Location kHome4{1, 2, 0, 3, 4, 0};              // 198.51.100.0/25
inline const Location kHome4OtherStation{1, 2, 0, 3, 4, 9};  // 198.51.100.128/25
inline const Location kOtherProv4{1, 5, 0, 3, 4, 0};         // 203.0.113.0/24
inline const Location kOtherIsp6{1, 2, 0, 8, 6, 0};          // 2001:db8:2::/48
inline const Location kHome6{1, 2, 0, 3, 6, 0};              // 2001:db8:1::/48
inline const Location kUnknown4{0, 0, 0, 0, 4, 0};           // anything else
inline const Location kFailed{};                             // what a failed lookup counts under

// The identity that makes kHome4 local: {"country":1,"prov":2,"isp":3}.
inline const char kLocalIdentity[] = R"({"country": 1, "prov": 2, "isp": 3})";

// Builds the fixture pair in `dir` and opens it; nothing (the failure
// recorded) when it does not open.
inline std::optional<locate::Databases> OpenFixtureDatabases(const locate::testing::TempDir& dir) {
  using locate::testing::BuildDb;
  using locate::testing::DbOptions;
  const std::string v4 = BuildDb(dir, "ipv4", R"({"networks": [
      {"network": "198.51.100.0/25", "record": {"country": 1, "prov": 2, "isp": 3}},
      {"network": "198.51.100.128/25",
       "record": {"country": 1, "prov": 2, "isp": 3, "base_station": 9}},
      {"network": "203.0.113.0/24", "record": {"country": 1, "prov": 5, "isp": 3}}]})",
                                 DbOptions{.ipVersion = 4, .encrypt = true});
  const std::string v6 = BuildDb(dir, "ipv6", R"({"networks": [
      {"network": "2001:db8:1::/48", "record": {"country": 1, "prov": 2, "isp": 3}},
      {"network": "2001:db8:2::/48", "record": {"country": 1, "prov": 2, "isp": 8}}]})",
                                 DbOptions{.ipVersion = 6, .encrypt = true});
  auto opened = locate::Init(v4 + ".enc", v6 + ".enc", dir / "mmdb.key");
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// The aggregation as a period of the daemon runs it: the host's identity read
// from `identityPath`; with a valid one, `log` is handed the sent bytes and
// writes its section.
inline AggregatedData AggregatePeriod(Aggregator& aggregator, const Snapshot& snapshot,
                                      const locate::Databases& databases,
                                      exceptflow::ExceptionalFlowLog& log,
                                      const std::string& identityPath) {
  const bool exceptional = log.Begin(exceptflow::GetLocalIspInfo(identityPath));
  return aggregator.Aggregate(snapshot, databases, exceptional ? &log : nullptr);
}

// The log's table: bytes by remote address text.
inline std::map<std::string, uint64_t> ExceptionalBytes(const exceptflow::ExceptionalFlowLog& log) {
  std::map<std::string, uint64_t> out;
  for (const auto& flow : log.Top(std::numeric_limits<size_t>::max())) {
    out[flow.Address] = flow.Stat.Traffics;
  }
  return out;
}

}  // namespace corvane::testing
