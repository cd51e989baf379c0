// Lookups that fail during an aggregation are counted: a database whose record
// for one network cannot be decoded (a country code above 32 bits).
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "common/locate/locate.h"
#include "corvane/aggregate/aggregate.h"
#include "corvane/collect/address_text.h"
#include "fixture_db.h"

namespace corvane {
namespace {

using locate::testing::BuildDb;
using locate::testing::DbOptions;
using locate::testing::TempDir;

// The 40 address bytes of an IPv4 flow from 10.0.0.2 to `remote`.
std::array<uint8_t, kFlowAddressesSize> flowTo(const char* remote) {
  std::array<uint8_t, kFlowAddressesSize> key{};
  Address16 local{}, peer{};
  EXPECT_TRUE(ParseAddressText("10.0.0.2", local));
  EXPECT_TRUE(ParseAddressText(remote, peer));
  std::memcpy(key.data() + kLocal4At, local.data() + 12, 4);
  std::memcpy(key.data() + kRemote4At, peer.data() + 12, 4);
  return key;
}

TEST(AggregationLookups, FailedLookupsOfDistinctAddressesAreCounted) {
  TempDir dir("lookup-failures");
  const std::string v4 = BuildDb(dir, "ipv4", R"({"types": {"country": "uint64"}, "networks": [
      {"network": "198.51.100.0/24", "record": {"country": 1, "prov": 2, "isp": 3}},
      {"network": "203.0.113.0/24", "record": {"country": "5000000000", "prov": 2, "isp": 3}}]})",
                                 DbOptions{.ipVersion = 4, .encrypt = true});
  const std::string v6 = BuildDb(
      dir, "ipv6", R"({"networks": [{"network": "2001:db8::/32", "record": {"country": 1}}]})",
      DbOptions{.ipVersion = 6, .encrypt = true});
  const auto opened = locate::Init(v4 + ".enc", v6 + ".enc", dir / "mmdb.key");
  ASSERT_TRUE(opened) << opened.error().message;

  Snapshot snapshot;
  // 203.0.113.7 in two maps is looked up once; 198.51.100.1 resolves.
  snapshot.Add(0, flowTo("203.0.113.7").data(), 10);
  snapshot.Add(2, flowTo("203.0.113.7").data(), 20);
  snapshot.Add(0, flowTo("203.0.113.8").data(), 30);
  snapshot.Add(0, flowTo("198.51.100.1").data(), 40);
  Aggregator aggregator;
  // No identity: the period has no exceptional flows.
  const auto table = aggregator.Aggregate(snapshot, *opened, nullptr);
  EXPECT_EQ(aggregator.LookupFailures(), 2u);
  EXPECT_EQ(table.at(locate::Location{}).TcpSend, 40u);
  EXPECT_EQ(table.at(locate::Location{}).TcpRecv, 20u);

  // Counted per aggregation.
  Snapshot good;
  good.Add(0, flowTo("198.51.100.1").data(), 1);
  (void)aggregator.Aggregate(good, *opened, nullptr);
  EXPECT_EQ(aggregator.LookupFailures(), 0u);
}

}  // namespace
}  // namespace corvane
