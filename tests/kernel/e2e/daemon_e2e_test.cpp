// The daemon end to end on the host kernel: a real installation tree, the
// identity files in their real places, the daemon with its short test period
// posting to a collector on 127.0.0.1, and real TCP and UDP traffic between
// addresses that the fixture databases place in known locations.
//
// The test moves into network and mount namespaces of its own before any
// test runs: the traffic and the collector live on a private loopback, and
// the identity files and the installation tree on private tmpfs mounts, so
// nothing of the host is touched. The probes see the whole host, though, so
// the reports carry the host's other traffic as well; only the rows of the
// fixture locations are checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "collector.h"
#include "common/global.h"
#include "corvane/collect/probe_set.h"
#include "e2e/flood.h"
#include "e2e/install_tree.h"
#include "e2e/known_traffic.h"
#include "e2e/private_host.h"
#include "e2e/reports.h"
#include "http_server.h"
#include "net.h"
#include "telemetry/prom_samples.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vmtest::ConnectTcp;
using vmtest::Endpoint;

using e2e::Addr;
using e2e::CountOf;
using e2e::FindRow;
using e2e::kDeviceKey;
using e2e::kSerial;
using e2e::ReadFile;
using e2e::Row;
using e2e::RowsOf;
using e2e::WriteFile;

constexpr const char* kRoot = "/tmp/corvane-e2e";
constexpr auto kPeriod = std::chrono::seconds(E2E_PERIOD);

[[maybe_unused]] ::testing::Environment* const kPrivateHost =
    ::testing::AddGlobalTestEnvironment(new e2e::PrivateHostEnvironment);

class DaemonOnTheHostKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = e2e::PrivateHostEnvironment::Problem(); !why.empty()) GTEST_SKIP() << why;
    if (KernelHasKprobes()) GTEST_SKIP() << "this kernel has kprobes: auto picks them";
    // /tmp is a private tmpfs here, and so is /etc/kelmo where the host has it.
    e2e::WriteIdentity("/tmp");
    tree_.Install(E2E_DAEMON, E2E_FIXTURES, E2E_KEY_FILE);
    // Each test counts the probe loads of its own daemon in a fresh log.
    fs::remove(tree_.Log());
    // The host's own identity: China, province 12, this run's ISP.
    tree_.Prepare(12, Addr().isp);
  }

  void TearDown() override {
    if (daemon_.Running()) {
      // The daemon's peak memory, for the record.
      std::cout << "daemon peak memory: VmHWM "
                << e2e::InstallTree::StatusBytes(daemon_.Pid(), "VmHWM:") / 1024 << " kB\n";
    }
    daemon_.Stop();
  }

  // `more`: further members, each with a leading comma.
  void writeConfig(const std::string& probes, const std::string& more = "") {
    tree_.WriteConfig("debug", (probes.empty() ? "" : R"(,"probes":")" + probes + "\"") + more);
  }

  void startDaemon() { daemon_ = e2e::DaemonProcess(tree_); }

  // Waits until the daemon has logged its `n`th load of the probes.
  bool waitForLoad(size_t n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (CountOf(ReadFile(tree_.Log()), "probe set ") >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "load " << n << " of the probes not logged within " << limit.count()
                  << " s; daemon output:\n"
                  << ReadFile(tree_.Output());
    return false;
  }

  // What the daemon wrote, for a failure's message.
  std::string daemonStory() const {
    return "\ndaemon output:\n" + ReadFile(tree_.Output()) + "\nlog:\n" + ReadFile(tree_.Log());
  }

  nlohmann::json nextReport(collector::Collector& c) {
    return e2e::NextReport(c, tree_, kPeriod * 3, bodies_);
  }

  const e2e::InstallTree tree_{kRoot};
  e2e::DaemonProcess daemon_;
  std::vector<std::string> bodies_;
};

TEST_F(DaemonOnTheHostKernel, AutoPicksTheTracepointSetAndReportsEachPeriodsTraffic) {
  writeConfig("");
  collector::Collector collector("127.0.0.1", E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(1, 60s));
  const auto attachedAt = std::chrono::steady_clock::now();
  const std::string firstLog = ReadFile(tree_.Log());
  EXPECT_THAT(firstLog, ::testing::HasSubstr("probe set tracepoint attached: tp_btf_net_dev_queue "
                                             "tp_btf_tcp_sendmsg_locked tp_btf_sock_recv_length"));

  e2e::KnownTraffic sent;
  ASSERT_NO_FATAL_FAILURE(e2e::SendKnownTraffic(sent));
  ASSERT_LT(std::chrono::steady_clock::now() - attachedAt, kPeriod - 1s)
      << "the traffic did not fit into the first period";

  const auto first = nextReport(collector);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.at("sn"), kSerial);
  const auto rows = RowsOf(first);

  // .3 (province 1): what .2 sent to it and read back from it.
  const Row* toThree = FindRow(rows, 1, Addr().isp, 4);
  ASSERT_NE(toThree, nullptr) << first.dump();
  EXPECT_EQ(toThree->tcpRecv, 50000u);
  EXPECT_EQ(toThree->udpSend, 10u * (1000 + 8 + 20));
  EXPECT_EQ(toThree->udpRecv, 0u);
  // .2 (province 12, the host's own): what .3 sent back, and its reads.
  const Row* toTwo = FindRow(rows, 12, Addr().isp, 4);
  ASSERT_NE(toTwo, nullptr) << first.dump();
  EXPECT_EQ(toTwo->tcpRecv, 100000u);
  EXPECT_EQ(toTwo->udpRecv, 10000u);
  EXPECT_EQ(toTwo->udpSend, 0u);
  // Every IPv4 octet the namespace sent for the TCP exchange, headers included.
  EXPECT_EQ(toThree->tcpSend + toTwo->tcpSend, sent.tcpOut);
  EXPECT_GT(toThree->tcpSend, 100000u);
  EXPECT_GT(toTwo->tcpSend, 50000u);
  // IPv6, sends included: the second address (province 1) got 30000
  // bytes from the first (province 12), which got the acknowledgements.
  const Row* sixToTwo = FindRow(rows, 1, Addr().isp, 6);
  const Row* sixToOne = FindRow(rows, 12, Addr().isp, 6);
  ASSERT_NE(sixToTwo, nullptr) << first.dump();
  ASSERT_NE(sixToOne, nullptr) << first.dump();
  EXPECT_EQ(sixToOne->tcpRecv, 30000u);
  EXPECT_EQ(sixToTwo->tcpRecv, 0u);
  EXPECT_GT(sixToTwo->tcpSend, 30000u);
  EXPECT_EQ(sixToTwo->tcpSend + sixToOne->tcpSend, sent.tcp6Out);
  EXPECT_EQ(sixToTwo->udpSend + sixToTwo->udpRecv + sixToOne->udpSend + sixToOne->udpRecv, 0u);

  // The exceptional-flow section names .3 (another province and ISP) and not
  // .2 (the host's own network).
  const std::string flows = ReadFile(tree_.Root() / "log/exceptional_flow.log");
  const std::string expectedRow = PadRight(Addr().three, 24) + "中国" + std::string(14, ' ');
  EXPECT_NE(flows.find(expectedRow), std::string::npos) << flows;
  EXPECT_EQ(flows.find(Addr().two + " "), std::string::npos) << flows;

  // After the report the probes are loaded anew with empty maps: a period
  // without traffic of the test has none of its locations.
  ASSERT_TRUE(waitForLoad(2, 60s));
  const auto second = nextReport(collector);
  ASSERT_FALSE(second.is_null());
  const auto later = RowsOf(second);
  for (auto [prov, proto] :
       {std::pair{1u, 4u}, std::pair{12u, 4u}, std::pair{1u, 6u}, std::pair{12u, 6u}}) {
    EXPECT_EQ(FindRow(later, prov, Addr().isp, proto), nullptr) << second.dump();
  }

  // The device key never reaches the log.
  const std::string log = ReadFile(tree_.Log());
  EXPECT_EQ(CountOf(log, "probe set tracepoint attached:"), CountOf(log, "probe set "));
  EXPECT_EQ(log.find(kDeviceKey), std::string::npos);
  EXPECT_EQ(ReadFile(tree_.Output()).find(kDeviceKey), std::string::npos);
}

TEST_F(DaemonOnTheHostKernel, ForcedKprobesEndTheDaemonWithTheAttachMessage) {
  writeConfig("kprobe");
  startDaemon();
  const int status = daemon_.WaitForExit(60s);
  ASSERT_NE(status, -1) << "the daemon did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(ReadFile(tree_.Output()), ::testing::HasSubstr("Opening kprobe kprobe_ip_output: "));
}

// .2 sends `bytes` to .3, which reads them: the reads count as received from
// .2's location.
void sendToThree(uint64_t bytes) {
  auto tcp = ConnectTcp(AF_INET, Addr().two, Addr().three);
  vmtest::SendAll(tcp.client.Get(), bytes);
  vmtest::ReadExactly(tcp.server.Get(), bytes);
}

// Puts a file in place as a deployment should: a new file renamed over the old.
void replaceFile(const fs::path& target, const std::string& content) {
  const fs::path tmp = target.string() + ".new";
  WriteFile(tmp, content, 0644);
  fs::rename(tmp, target);
}

TEST_F(DaemonOnTheHostKernel, DatabasesReplacedUnderTheDaemonServeTheNextCycle) {
  writeConfig("");
  collector::Collector collector("127.0.0.1", E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(1, 60s));
  sendToThree(20000);
  const auto first = nextReport(collector);
  ASSERT_FALSE(first.is_null());
  const std::vector<Row> firstRows = RowsOf(first);
  // The probes see the whole host: other tests' traffic between the same
  // addresses may add to the rows, never take away.
  ASSERT_NE(FindRow(firstRows, 12, Addr().isp, 4), nullptr) << first.dump();
  EXPECT_GE(FindRow(firstRows, 12, Addr().isp, 4)->tcpRecv, 20000u);

  // New databases place the test addresses elsewhere: province 5, ISP 9.
  for (const char* db : {"ipv4.mmdb", "ipv6.mmdb"}) {
    replaceFile(tree_.Root() / "conf" / db, ReadFile(fs::path(E2E_MOVED_FIXTURES) / db));
  }
  ASSERT_TRUE(waitForLoad(2, 60s));
  sendToThree(30000);
  const auto second = nextReport(collector);
  ASSERT_FALSE(second.is_null());
  const std::vector<Row> secondRows = RowsOf(second);
  const Row* moved = FindRow(secondRows, 5, 9, 4);
  ASSERT_NE(moved, nullptr) << second.dump();
  EXPECT_GE(moved->tcpRecv, 30000u);
  EXPECT_EQ(FindRow(secondRows, 12, Addr().isp, 4), nullptr) << second.dump();
  std::string log = ReadFile(tree_.Log());
  EXPECT_THAT(log, ::testing::HasSubstr("location databases reloaded: ipv4.mmdb build epoch "));

  // A damaged replacement: logged, the open pair stays, the daemon goes on.
  replaceFile(fs::path(kRoot) / "conf/ipv4.mmdb", std::string(4096, 'x'));
  ASSERT_TRUE(waitForLoad(3, 60s));
  sendToThree(40000);
  const auto third = nextReport(collector);
  ASSERT_FALSE(third.is_null());
  const std::vector<Row> thirdRows = RowsOf(third);
  ASSERT_NE(FindRow(thirdRows, 5, 9, 4), nullptr) << third.dump();
  EXPECT_GE(FindRow(thirdRows, 5, 9, 4)->tcpRecv, 40000u);
  log = ReadFile(tree_.Log());
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "location databases not reloaded, the open ones stay in use: ipv4.mmdb: "));
  EXPECT_EQ(daemon_.WaitForExit(0s), -1) << "the daemon ended";
}

TEST_F(DaemonOnTheHostKernel, StopReportsThePartialPeriodAndExitsZero) {
  writeConfig("");
  collector::Collector collector("127.0.0.1", E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(1, 60s));
  const auto attachedAt = std::chrono::steady_clock::now();
  sendToThree(20000);
  ASSERT_LT(std::chrono::steady_clock::now() - attachedAt, kPeriod - 2s)
      << "the stop did not come within the first period";
  const int64_t stoppedAt = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  ASSERT_EQ(::kill(daemon_.Pid(), SIGTERM), 0);

  // The partial period arrives as a normal report with its own timestamp, and
  // the daemon ends cleanly with its probes detached.
  const auto report = nextReport(collector);
  ASSERT_FALSE(report.is_null());
  const std::vector<Row> reportRows = RowsOf(report);
  EXPECT_GE(report.at("timestamp").get<int64_t>(), stoppedAt);
  EXPECT_LE(report.at("timestamp").get<int64_t>(), stoppedAt + 5);
  const Row* toTwo = FindRow(reportRows, 12, Addr().isp, 4);
  ASSERT_NE(toTwo, nullptr) << report.dump();
  EXPECT_EQ(toTwo->tcpRecv, 20000u);
  const int status = daemon_.WaitForExit(20s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = ReadFile(tree_.Log());
  EXPECT_THAT(log, ::testing::HasSubstr("received SIGTERM, stopping"));
  EXPECT_THAT(log, ::testing::HasSubstr("corvane stopped"));
}

TEST_F(DaemonOnTheHostKernel, StopWithASilentCollectorIsBoundedAndASecondSignalEndsAtOnce) {
  writeConfig("");
  // Accepts connections and never answers.
  collector::Collector silent("127.0.0.1", E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(1, 60s));
  ASSERT_EQ(::kill(daemon_.Pid(), SIGTERM), 0);
  const auto stopAt = std::chrono::steady_clock::now();
  int status = daemon_.WaitForExit(80s);  // the post gives up after 60 s
  ASSERT_NE(status, -1) << "the stop outlasted the post's time bound";
  EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 50s) << daemonStory();
  ASSERT_TRUE(WIFEXITED(status)) << status << daemonStory();
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::size_t loads = CountOf(ReadFile(tree_.Log()), "probe set ");
  startDaemon();
  ASSERT_TRUE(waitForLoad(loads + 1, 60s));
  ASSERT_EQ(::kill(daemon_.Pid(), SIGTERM), 0);
  std::this_thread::sleep_for(3s);  // in the final post now
  ASSERT_EQ(daemon_.WaitForExit(0s), -1) << "ended before the second signal";
  ASSERT_EQ(::kill(daemon_.Pid(), SIGTERM), 0);
  status = daemon_.WaitForExit(5s);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// The flow counts the daemon logged for each map, per cycle in order.
std::map<std::string, std::vector<uint64_t>> loggedFlowCounts(const std::string& log) {
  std::map<std::string, std::vector<uint64_t>> out;
  const std::regex line(R"(after all,valid data count:(\d+) for map:(\w+))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    out[(*it)[2]].push_back(std::stoull((*it)[1]));
  }
  return out;
}

// The daemon's log before its `n`th cycle started.
std::string logBeforeCycle(const std::string& log, size_t n) {
  size_t at = std::string::npos;
  for (size_t i = 0; i < n; ++i) {
    at = log.find("collect Loop timeout", at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return log;
  }
  return log.substr(0, at);
}

// The flows and bytes the daemon logged as dropped from tcp_send_bytes in its
// first `cycles` cycles.
std::pair<uint64_t, uint64_t> loggedSendDrops(const std::string& log, size_t cycles) {
  const std::regex drop(R"(tcp_send_bytes (\d+) flows (\d+) bytes)");
  std::pair<uint64_t, uint64_t> sum{0, 0};
  size_t cycle = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("collect Loop timeout") != std::string::npos) ++cycle;
    std::smatch m;
    if (cycle >= 1 && cycle <= cycles &&
        line.find("flows dropped, map full:") != std::string::npos &&
        std::regex_search(line, m, drop)) {
      sum.first += std::stoull(m[1]);
      sum.second += std::stoull(m[2]);
    }
  }
  return sum;
}

// The counts the daemon logged as taken from the overflow ring in its first
// `cycles` cycles.
uint64_t loggedOverflow(const std::string& log, size_t cycles) {
  const std::string marker = "counts taken from the overflow ring: ";
  uint64_t sum = 0;
  size_t cycle = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("collect Loop timeout") != std::string::npos) ++cycle;
    const size_t at = line.find(marker);
    if (cycle >= 1 && cycle <= cycles && at != std::string::npos) {
      sum += std::stoull(line.substr(at + marker.size()));
    }
  }
  return sum;
}

TEST_F(DaemonOnTheHostKernel, TelemetryFileAfterARealCycleTellsWhatTheCycleDid) {
  if (!testkit::PromParserAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  // Maps of two flows: the test's traffic alone has more send flows than that.
  writeConfig("", R"(,"max_flows":2)");
  const fs::path prom = tree_.Root() / "log/corvane.prom";
  fs::remove(prom);
  // A collector that refuses every report with a server error.
  collector::HttpServer refusing(
      [](const collector::Request&) {
        return collector::HttpResponse{500, {}, "down"};
      },
      E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(1, 60s));
  sendToThree(20000);
  {
    auto tcp6 = ConnectTcp(AF_INET6, Addr().six1, Addr().six2);
    vmtest::SendAll(tcp6.client.Get(), 20000);
    vmtest::ReadExactly(tcp6.server.Get(), 20000);
  }
  const auto deadline = std::chrono::steady_clock::now() + kPeriod * 3;
  while (!fs::exists(prom) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(prom)) << ReadFile(tree_.Log());
  struct stat st {};
  ASSERT_EQ(::stat(prom.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const auto got = testkit::ParseProm(prom.string());
  ASSERT_TRUE(got.ok) << got.error;
  const auto cycles = static_cast<size_t>(got.At("corvane_cycles_total"));
  ASSERT_GE(cycles, 1u);
  const auto requests = refusing.Requests();
  ASSERT_GE(requests.size(), cycles);

  // Every post was answered 500: counted as such, never as delivered.
  EXPECT_EQ(got.At(R"(corvane_report_posts_total{outcome="error_status"})"), cycles);
  EXPECT_EQ(got.At(R"(corvane_report_posts_total{outcome="delivered"})"), 0);
  EXPECT_EQ(got.At(R"(corvane_report_posts_total{outcome="transport_error"})"), 0);
  EXPECT_EQ(got.At("corvane_report_last_success_timestamp_seconds"), 0);
  EXPECT_EQ(got.At("corvane_report_last_post_body_bytes"), requests[cycles - 1].body.size());
  EXPECT_GT(got.At("corvane_report_last_post_duration_seconds"), 0);

  // The flows read per map are the ones the cycle logged.
  const auto logged = loggedFlowCounts(ReadFile(tree_.Log()));
  for (const char* map : {"tcp_send_bytes", "udp_send_bytes", "tcp_recv_bytes", "udp_recv_bytes"}) {
    const std::string key = std::string("corvane_map_entries_read{map=\"") + map + "\"}";
    ASSERT_GE(logged.at(map).size(), cycles) << map;
    EXPECT_EQ(got.At(key), logged.at(map)[cycles - 1]) << map;
    EXPECT_EQ(got.At(std::string("corvane_map_capacity_entries{map=\"") + map + "\"}"), 2) << map;
  }
  EXPECT_GE(got.At(R"(corvane_map_entries_read{map="tcp_recv_bytes"})"), 1);
  // What did not fit into the full maps reached the daemon through the
  // overflow ring; what the ring had no room for either was dropped: both
  // counted as the daemon logged them.
  const uint64_t overflow = loggedOverflow(ReadFile(tree_.Log()), cycles);
  EXPECT_GE(overflow, 1u);
  EXPECT_EQ(got.At("corvane_overflow_counts_total"), overflow);
  const auto [flows, bytes] = loggedSendDrops(ReadFile(tree_.Log()), cycles);
  EXPECT_EQ(got.At(R"(corvane_map_dropped_flows_total{map="tcp_send_bytes"})"), flows);
  EXPECT_EQ(got.At(R"(corvane_map_dropped_bytes_total{map="tcp_send_bytes"})"), bytes);
  // Maps that fill up are drained between ticks (the figure of a cycle counts
  // the drains before it): counted as logged.
  const size_t drains = CountOf(logBeforeCycle(ReadFile(tree_.Log()), cycles), "drained ");
  EXPECT_GE(drains, 1u);
  EXPECT_EQ(got.At("corvane_map_drains_total"), drains);

  EXPECT_EQ(got.At(R"(corvane_probe_set_info{set="tracepoint"})"), 1);
  EXPECT_EQ(got.At("corvane_probe_programs_attached"), 3);
  EXPECT_EQ(got.At(R"(corvane_build_info{build_date="2022-10-17_00:00:00",version="0.0.0.1"})"), 1);
  EXPECT_GT(got.At(R"(corvane_database_build_epoch_seconds{database="ipv4"})"), 0);
  EXPECT_GT(got.At(R"(corvane_database_load_timestamp_seconds{database="ipv6"})"), 0);
  EXPECT_EQ(got.At("corvane_database_reload_failures_total"), 0);
  for (const char* phase : {"database_check", "snapshot", "aggregate", "report", "reload"}) {
    EXPECT_TRUE(
        got.Has(std::string("corvane_last_cycle_phase_duration_seconds{phase=\"") + phase + "\"}"))
        << phase;
  }
}

// A period with far more flows than a counter map holds: one datagram to each
// of 200,000 addresses, which the fixture databases place in one location of
// their own, with the default capacity. The daemon drains the maps during the
// period, and the period's report carries every byte the namespace sent,
// headers included.
class FloodOnTheHostKernel : public DaemonOnTheHostKernel {
 protected:
  void expectEveryByte(const e2e::Flood& flood) {
    e2e::RouteFloodThroughLoopback();
    writeConfig("");
    collector::Collector collector("127.0.0.1", E2E_PORT);
    startDaemon();
    ASSERT_TRUE(waitForLoad(1, 60s));
    e2e::ExpectFloodPeriodReportsEveryByte(flood, std::chrono::steady_clock::now(), kPeriod,
                                           collector, tree_, bodies_);
  }
};

// 40,000 new flows a second: over ten times the rate of a host that meets a
// million peers in five minutes.
TEST_F(FloodOnTheHostKernel, PeriodWithMoreFlowsThanTheMapsHoldReportsEveryByte) {
  expectEveryByte({.destinations = 200000, .flowsPerSecond = 40000});
}

// As fast as one sender can: the active map set fills before the daemon has
// switched it out, and what does not fit reaches the daemon through the
// overflow ring.
TEST_F(FloodOnTheHostKernel, UnpacedFloodReportsEveryByte) {
  expectEveryByte({.destinations = 200000, .flowsPerSecond = 0});
}

}  // namespace
}  // namespace corvane
