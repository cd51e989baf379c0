// Aggregation of snapshots by remote location, with real (fixture) location
// databases and the real exceptional-flow table and log.
#include "corvane/aggregate/aggregate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aggregation_fixture.h"
#include "corvane/aggregate/exceptional_flows.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using locate::testing::TempDir;

struct Flow {
  std::string local, remote;
  uint64_t total;
};

// A period of the four maps, each given as its flows.
Snapshot snapshotOf(std::initializer_list<std::vector<Flow>> maps) {
  Snapshot snapshot;
  size_t i = 0;
  for (const auto& flows : maps) {
    for (const auto& f : flows) {
      Address16 local, remote;
      EXPECT_TRUE(ParseAddressText(f.local, local)) << f.local;
      EXPECT_TRUE(ParseAddressText(f.remote, remote)) << f.remote;
      // Both in the IPv6 fields, as an IPv6 socket's key has them; a mapped
      // IPv4 address reads as its IPv4 text.
      uint8_t addresses[kFlowAddressesSize] = {};
      std::memcpy(addresses + kLocal6At, local.data(), local.size());
      std::memcpy(addresses + kRemote6At, remote.data(), remote.size());
      snapshot.Add(i, addresses, f.total);
    }
    ++i;
  }
  return snapshot;
}

class Aggregation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbDir_ = new TempDir;
    databases_ = new std::optional<locate::Databases>(OpenFixtureDatabases(*dbDir_));
  }
  // A fixture that failed to open fails each test here instead of crashing it.
  void SetUp() override {
    ASSERT_TRUE(databases_->has_value()) << "the fixture databases did not open";
  }
  static void TearDownTestSuite() {
    delete databases_;
    databases_ = nullptr;
    delete dbDir_;
    dbDir_ = nullptr;
  }

  void SetIdentity(const char* json) { std::ofstream(dir_ / "local_isp.json") << json; }

  // Runs the aggregation against this test's identity and log files.
  AggregatedData Run(const Snapshot& current) {
    ::testing::internal::CaptureStderr();
    Aggregator aggregator;
    AggregatedData out = AggregatePeriod(aggregator, current, **databases_, flows_, identity_);
    logText_ = ::testing::internal::GetCapturedStderr();
    return out;
  }

  static TempDir* dbDir_;
  static std::optional<locate::Databases>* databases_;
  TempDir dir_;
  const std::string identity_ = dir_ / "local_isp.json";
  const std::string log_ = dir_ / "exceptional_flow.log";
  // Kept from one Run to the next, as the daemon keeps it.
  exceptflow::ExceptionalFlowLog flows_{log_};
  std::string logText_;

  std::map<std::string, uint64_t> exceptionalTable() const { return ExceptionalBytes(flows_); }
  // The entry of one address.
  exceptflow::ExceptTrafficStat exceptionalAt(const std::string& address) const {
    for (const auto& flow : flows_.Top(std::numeric_limits<size_t>::max())) {
      if (flow.Address == address) return flow.Stat;
    }
    ADD_FAILURE() << "no entry for \"" << address << "\"";
    return {};
  }
};
TempDir* Aggregation::dbDir_ = nullptr;
std::optional<locate::Databases>* Aggregation::databases_ = nullptr;

TEST_F(Aggregation, CountsEveryMapIntoItsCounterPerLocation) {
  SetIdentity(kLocalIdentity);
  const auto current = snapshotOf({
      // tcp_send_bytes
      {{"10.0.0.2", "198.51.100.1", 100},
       {"10.0.0.2", "203.0.113.7", 50},
       {"10.0.0.3", "203.0.113.7", 5},
       {"10.0.0.2", "198.51.100.200", 1}},
      // udp_send_bytes
      {{"10.0.0.2", "203.0.113.7", 7}, {"10.0.0.2", "192.0.2.1", 11}, {"10.0.0.3", "", 13}},
      // tcp_recv_bytes: never exceptional
      {{"10.0.0.2", "203.0.113.7", 1000}, {"10.0.0.2", "198.51.100.2", 20}},
      // udp_recv_bytes
      {{"2001:0db8:0001:0000:0000:0000:0000:0001", "2001:0db8:0001:0000:0000:0000:0000:0005", 2000},
       {"10.0.0.2", "2001:0db8:0002:0000:0000:0000:0000:0001", 30},
       {"10.0.0.2", "", 3}},
  });
  const AggregatedData expected = {
      {kHome4, {.TcpSend = 100, .TcpRecv = 20}},
      {kHome4OtherStation, {.TcpSend = 1}},  // a row of its own for another BaseStation
      {kOtherProv4, {.TcpSend = 55, .TcpRecv = 1000, .UdpSend = 7}},
      {kUnknown4, {.UdpSend = 11}},
      {kFailed, {.UdpSend = 13, .UdpRecv = 3}},
      {kHome6, {.UdpRecv = 2000}},
      {kOtherIsp6, {.UdpRecv = 30}},
  };
  EXPECT_EQ(Run(current), expected);

  // Sent bytes leaving the local country/province/ISP, by remote address: TCP
  // and UDP and every local address add up; another BaseStation is still local.
  const std::map<std::string, uint64_t> exceptional = {
      {"203.0.113.7", 62}, {"192.0.2.1", 11}, {"", 13}};
  EXPECT_EQ(exceptionalTable(), exceptional);
  EXPECT_EQ(exceptionalAt("203.0.113.7").IspInfo, kOtherProv4);
  EXPECT_EQ(exceptionalAt("").IspInfo, kFailed);
  EXPECT_TRUE(std::filesystem::exists(log_));
  EXPECT_NE(logText_.find("aggregateData elapsed time:"), std::string::npos) << logText_;
}

TEST_F(Aggregation, WithoutAValidIdentityNoExceptionalFlowIsKeptOrWritten) {
  // A valid cycle first leaves entries in the table.
  SetIdentity(kLocalIdentity);
  const auto current = snapshotOf({{{"10.0.0.2", "203.0.113.7", 50}}, {}, {}, {}});
  Run(current);
  ASSERT_EQ(exceptionalTable(), (std::map<std::string, uint64_t>{{"203.0.113.7", 50}}));
  std::filesystem::remove(log_);

  for (const char* identity : {R"({"country": 1, "prov": 0, "isp": 3})", ""}) {
    SCOPED_TRACE(identity);
    if (*identity) {
      SetIdentity(identity);
    } else {
      std::filesystem::remove(identity_);
    }
    const auto next = snapshotOf({{{"10.0.0.2", "203.0.113.9", 70}}, {}, {}, {}});
    EXPECT_EQ(Run(next), (AggregatedData{{kOtherProv4, {.TcpSend = 70}}}));
    EXPECT_EQ(exceptionalTable(), (std::map<std::string, uint64_t>{{"203.0.113.7", 50}}));
    EXPECT_FALSE(std::filesystem::exists(log_));
  }
}

TEST_F(Aggregation, EmptySnapshotStillWritesAnExceptionalSection) {
  SetIdentity(kLocalIdentity);
  EXPECT_TRUE(Run(Snapshot()).empty());
  EXPECT_TRUE(exceptionalTable().empty());
  EXPECT_TRUE(std::filesystem::exists(log_));
  EXPECT_GT(std::filesystem::file_size(log_), 0u);
}

}  // namespace
}  // namespace corvane
