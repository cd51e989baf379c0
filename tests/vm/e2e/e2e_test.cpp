// The daemon end to end, in the guest: a real installation tree under
// /opt/corvane, the identity files in their real places, the daemon with its
// short test period posting to a collector on 127.0.0.1, and real TCP and UDP
// traffic between guest addresses that the fixture databases place in known
// locations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "collector.h"
#include "common/global.h"
#include "e2e/flood.h"
#include "e2e/install_tree.h"
#include "e2e/log_counter.h"
#include "e2e/reports.h"
#include "exchange.h"
#include "net.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vmtest::ConnectTcp;
using vmtest::Endpoint;

using e2e::FindRow;
using e2e::kDeviceKey;
using e2e::kSerial;
using e2e::ReadFile;
using e2e::Row;
using e2e::RowsOf;

constexpr const char* kRoot = "/opt/corvane";
constexpr auto kPeriod = std::chrono::seconds(E2E_PERIOD);

// Waits until the daemon has logged its `n`th load of the probes ("probe set
// ... attached: ..."). Its own log, not the kernel's bpf links: kernels before
// 5.15 attach kprobes through perf events, which have no link.
bool waitForLoad(const e2e::InstallTree& tree, size_t n, std::chrono::seconds limit) {
  e2e::LogCounter loads(tree.Log(), " attached: ");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (loads.Count() >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "load " << n << " of the daemon's probes not logged within " << limit.count()
                << " s; its output:\n"
                << ReadFile(tree.Output()) << "\nlog:\n"
                << ReadFile(tree.Log());
  return false;
}

class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs as root in the guest";
    // The runner put the daemon, the databases and the key in place.
    e2e::WriteIdentity("/etc/kelmo");
    tree_.WriteConfig();
    // Each test reads the log of its own daemon.
    fs::remove(tree_.Log());
    // The host's own identity: China, province 12, ISP 1.
    tree_.Prepare(12, 1);
  }

  void startDaemon() { daemon_ = e2e::DaemonProcess(tree_); }

  nlohmann::json nextReport(collector::Collector& c, std::chrono::seconds limit = kPeriod * 3) {
    return e2e::NextReport(c, tree_, limit, bodies_);
  }

  const e2e::InstallTree tree_{kRoot};
  e2e::DaemonProcess daemon_;
  std::vector<std::string> bodies_;
};

TEST_F(DaemonEndToEnd, ReportsTheTrafficOfEachPeriodByLocationAndStartsAgainFromZero) {
  collector::Collector collector("127.0.0.1", E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(tree_, 1, 60s));
  const auto attachedAt = std::chrono::steady_clock::now();

  // Known traffic, all within the first period.
  const uint64_t outBefore = vmtest::QuiescentIpv4OutOctets();
  {
    // TCP over IPv4: 127.0.0.2 sends 100000 bytes to 127.0.0.3, which answers 50000.
    auto tcp = ConnectTcp(AF_INET, "127.0.0.2", "127.0.0.3");
    vmtest::SendAll(tcp.client.Get(), 100000);
    vmtest::ReadExactly(tcp.server.Get(), 100000);
    vmtest::SendAll(tcp.server.Get(), 50000);
    vmtest::ReadExactly(tcp.client.Get(), 50000);
  }
  const uint64_t tcpOut = vmtest::QuiescentIpv4OutOctets() - outBefore;
  {
    // UDP over IPv4, connected both ways: 10 datagrams of 1000 bytes to 127.0.0.3.
    const auto udp = vmtest::ConnectedUdp(AF_INET, "127.0.0.2", "127.0.0.3");
    for (int i = 0; i < 10; ++i) {
      vmtest::SendDatagram(udp.a.Get(), 1000);
      ASSERT_EQ(vmtest::ReceiveDatagram(udp.b.Get()), 1000u);
    }
  }
  const uint64_t out6Before = vmtest::QuiescentOutOctets().v6;
  {
    // TCP over IPv6: 2001:db8::1 sends 30000 bytes to 2001:db8::2.
    auto tcp6 = ConnectTcp(AF_INET6, "2001:db8::1", "2001:db8::2");
    vmtest::SendAll(tcp6.client.Get(), 30000);
    vmtest::ReadExactly(tcp6.server.Get(), 30000);
  }
  const uint64_t tcp6Out = vmtest::QuiescentOutOctets().v6 - out6Before;
  ASSERT_LT(std::chrono::steady_clock::now() - attachedAt, kPeriod - 1s)
      << "the traffic did not fit into the first period; the guest is too slow for this test";

  const auto first = nextReport(collector);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.at("sn"), kSerial);
  EXPECT_NE(bodies_.back().find(R"("sn":"E2E\u003cSN\u003e\u00261")"), std::string::npos)
      << bodies_.back();
  const auto rows = RowsOf(first);
  ASSERT_EQ(rows.size(), 4u) << first.dump();

  // 127.0.0.3 (province 1, ISP 2): what 127.0.0.2 sent to it, and what the
  // client read back from it.
  const Row* toThree = FindRow(rows, 1, 2, 4);
  ASSERT_NE(toThree, nullptr) << first.dump();
  EXPECT_EQ(toThree->tcpRecv, 50000u);
  EXPECT_EQ(toThree->udpSend, 10u * (1000 + 8 + 20));
  EXPECT_EQ(toThree->udpRecv, 0u);
  // 127.0.0.2 (province 12, ISP 1): what 127.0.0.3 sent back, and the reads of
  // 127.0.0.3's sockets.
  const Row* toTwo = FindRow(rows, 12, 1, 4);
  ASSERT_NE(toTwo, nullptr) << first.dump();
  EXPECT_EQ(toTwo->tcpRecv, 100000u);
  EXPECT_EQ(toTwo->udpRecv, 10000u);
  EXPECT_EQ(toTwo->udpSend, 0u);
  // Every IPv4 octet the kernel sent for the TCP exchange, both directions, headers included.
  EXPECT_EQ(toThree->tcpSend + toTwo->tcpSend, tcpOut);
  EXPECT_GT(toThree->tcpSend, 100000u);
  EXPECT_GT(toTwo->tcpSend, 50000u);
  // IPv6, sends included: 2001:db8::2 (province 1, ISP 3) got 30000 bytes from
  // 2001:db8::1 (province 12, ISP 1), which got the acknowledgements.
  const Row* sixToTwo = FindRow(rows, 1, 3, 6);
  const Row* sixToOne = FindRow(rows, 12, 1, 6);
  ASSERT_NE(sixToTwo, nullptr) << first.dump();
  ASSERT_NE(sixToOne, nullptr) << first.dump();
  EXPECT_EQ(sixToOne->tcpRecv, 30000u);
  EXPECT_EQ(sixToTwo->tcpRecv, 0u);
  EXPECT_GT(sixToTwo->tcpSend, 30000u);
  EXPECT_EQ(sixToTwo->tcpSend + sixToOne->tcpSend, tcp6Out);
  EXPECT_EQ(sixToTwo->udpSend + sixToTwo->udpRecv + sixToOne->udpSend + sixToOne->udpRecv, 0u);

  // The exceptional-flow section names 127.0.0.3 (another province and ISP)
  // with everything sent to it, and not 127.0.0.2 (the host's own network).
  const std::string flows = ReadFile(tree_.Root() / "log/exceptional_flow.log");
  const std::string expectedRow = PadRight("127.0.0.3", 24) + "中国" + std::string(14, ' ');
  EXPECT_NE(flows.find(expectedRow), std::string::npos) << flows;
  EXPECT_NE(flows.find(global::GetReadableSize(toThree->tcpSend + toThree->udpSend)),
            std::string::npos)
      << flows;
  EXPECT_EQ(flows.find("127.0.0.2 "), std::string::npos) << flows;
  std::cout << "exceptional-flow log:\n" << flows;

  // After the report the probes are reloaded with empty maps: a period without
  // traffic reports nothing.
  ASSERT_TRUE(waitForLoad(tree_, 2, 60s));
  const auto second = nextReport(collector);
  ASSERT_FALSE(second.is_null());
  EXPECT_TRUE(second.at("data").is_null()) << second.dump();

  // The device key never reaches the log.
  const std::string log = ReadFile(tree_.Log());
  EXPECT_NE(log.find("increment aggregated data total number:4"), std::string::npos) << log;
  EXPECT_EQ(log.find(kDeviceKey), std::string::npos);
  EXPECT_EQ(ReadFile(tree_.Output()).find(kDeviceKey), std::string::npos);
}

// A period with far more flows than a counter map holds (the kprobe set here),
// sent as fast as the emulated guest can (about 20,000 new flows a second,
// while the daemon's drains there take 40-370 ms): the daemon drains the maps
// during the period, the overflow ring carries what finds the active set
// full, and the period's report carries every byte, headers included. The
// daemon variant of this test has a period long enough for the flood under
// software emulation; it runs from an installation tree of its own with the
// same databases.
TEST_F(DaemonEndToEnd, UnpacedFloodWithMoreFlowsThanTheMapsHoldReportsEveryByte) {
  const e2e::Flood flood{.destinations = 200000, .flowsPerSecond = 0};
  e2e::RouteFloodThroughLoopback();
  const e2e::InstallTree tree("/opt/corvane-flood/tree");
  tree.Install(FLOOD_DAEMON, tree_.Root() / "conf", tree_.Root() / "conf/mmdb.key");
  tree.Prepare(12, 1);
  tree.WriteConfig();
  collector::Collector collector("127.0.0.1", E2E_PORT);
  const e2e::DaemonProcess daemon(tree);
  ASSERT_TRUE(waitForLoad(tree, 1, 60s));
  e2e::ExpectFloodPeriodReportsEveryByte(flood, std::chrono::steady_clock::now(),
                                         std::chrono::seconds(FLOOD_PERIOD), collector, tree,
                                         bodies_);
}

}  // namespace
}  // namespace corvane
