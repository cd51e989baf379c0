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
#include "common/local_isp.h"
#include "corvane/probe/probe_set.h"
#include "http_server.h"
#include "net.h"
#include "probe_env.h"
#include "telemetry/prom_samples.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vmtest::ConnectTcp;
using vmtest::Endpoint;

constexpr const char* kRoot = "/tmp/corvane-e2e";
constexpr const char* kSerial = "E2E<SN>&1";
constexpr const char* kDeviceKey = "e2e-device-key-must-stay-secret";
constexpr auto kPeriod = std::chrono::seconds(E2E_PERIOD);

// The addresses of this run. The probes see every network namespace of the
// host, so a run picks n in 1..250 and uses 127.62.n.2 and 2001:db8:62:n::1 on
// the host's own side and 127.63.n.3 and 2001:db8:63:n::2 on the other; the
// fixture networks place them in provinces 12 and 1 with ISP n, so that other
// runs at the same time have rows of their own.
struct Addresses {
  uint32_t isp;
  std::string two, three, six1, six2;
};
const Addresses& Addr() {
  static const Addresses a = [] {
    const uint32_t n = static_cast<uint32_t>(::getpid() % 250 + 1);
    const std::string dec = std::to_string(n);
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%x", n);
    return Addresses{n, "127.62." + dec + ".2", "127.63." + dec + ".3",
                     std::string("2001:db8:62:") + hex + "::1",
                     std::string("2001:db8:63:") + hex + "::2"};
  }();
  return a;
}

std::string& SetupProblem() {
  static std::string problem = "not set up";
  return problem;
}

class PrivateHost : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto why = testing::BpfUnavailableReason(); !why.empty()) {
      SetupProblem() = why;
      return;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      SetupProblem() = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Mounts made here stay here.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      SetupProblem() = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    // The identity files' places that exist: the test writes its own into
    // /tmp, and a host's own files in /etc/kelmo are hidden, not touched.
    for (const char* dir : {"/tmp", "/etc/kelmo"}) {
      if (!fs::is_directory(dir)) continue;
      if (mount("tmpfs", dir, "tmpfs", 0, "mode=1777") != 0) {
        SetupProblem() = std::string("tmpfs on ") + dir + ": " + std::strerror(errno);
        return;
      }
    }
    for (const std::string& command :
         {std::string("ip link set lo up"), "ip -6 addr add " + Addr().six1 + "/128 dev lo nodad",
          "ip -6 addr add " + Addr().six2 + "/128 dev lo nodad"}) {
      if (std::system(command.c_str()) != 0) {
        SetupProblem() = std::string("failed: ") + command;
        return;
      }
    }
    SetupProblem().clear();
  }
};

[[maybe_unused]] ::testing::Environment* const kPrivateHost =
    ::testing::AddGlobalTestEnvironment(new PrivateHost);

void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Row {
  uint32_t country, prov, city, isp, proto;
  uint64_t tcpSend, tcpRecv, udpSend, udpRecv;
};

std::vector<Row> rowsOf(const nlohmann::json& report) {
  std::vector<Row> rows;
  if (report.at("data").is_null()) return rows;
  for (const auto& r : report.at("data")) {
    const auto& l = r.at("isp_info");
    const auto& t = r.at("traffic");
    rows.push_back({l.at("country"), l.at("prov"), l.at("city"), l.at("isp"), l.at("proto"),
                    t.at("tcp_send"), t.at("tcp_recv"), t.at("udp_send"), t.at("udp_recv")});
  }
  return rows;
}

// The fixture locations are the rows of country 47; other traffic of the host
// has other locations.
const Row* find(const std::vector<Row>& rows, uint32_t prov, uint32_t isp, uint32_t proto) {
  for (const auto& r : rows) {
    if (r.country == 47 && r.prov == prov && r.isp == isp && r.proto == proto) return &r;
  }
  return nullptr;
}
// The row found points into the vector: a temporary would leave it dangling.
const Row* find(std::vector<Row>&&, uint32_t, uint32_t, uint32_t) = delete;

uint64_t Ipv6OutOctets() {
  std::ifstream in("/proc/net/snmp6");
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) {
    if (name == "Ip6OutOctets") return value;
  }
  ADD_FAILURE() << "no Ip6OutOctets in /proc/net/snmp6";
  return 0;
}

class DaemonOnTheHostKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SetupProblem().empty()) GTEST_SKIP() << SetupProblem();
    if (KernelHasKprobes()) GTEST_SKIP() << "this kernel has kprobes: auto picks them";
    // /tmp is a private tmpfs here, and so is /etc/kelmo where the host has it.
    writeFile("/tmp/.efuse_sn", std::string(" ") + kSerial + "\n", 0600);
    writeFile("/tmp/.efuse_rkey", kDeviceKey, 0600);
    const fs::path root(kRoot);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "log");
    // Each test counts the probe loads of its own daemon in a fresh log.
    fs::remove(root / "log/corvane.log");
    fs::copy_file(E2E_DAEMON, root / "bin/corvane", fs::copy_options::overwrite_existing);
    for (const char* db : {"ipv4.mmdb", "ipv6.mmdb"}) {
      fs::create_directories(root / "conf");
      fs::copy_file(fs::path(E2E_FIXTURES) / db, root / "conf" / db,
                    fs::copy_options::overwrite_existing);
    }
    fs::copy_file(E2E_KEY_FILE, root / "conf/mmdb.key", fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod((root / "conf/mmdb.key").c_str(), 0600), 0);
    // The host's own identity: China, province 12, this run's ISP.
    exceptflow::InitLocalIspInfo((root / "conf/local_isp.json").string(), 47, 12, Addr().isp);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      // The daemon's peak memory, for the record.
      std::ifstream status("/proc/" + std::to_string(daemon_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM")) std::cout << "daemon peak memory: " << line << "\n";
      }
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  // `more`: further members, each with a leading comma.
  void writeConfig(const std::string& probes, const std::string& more = "") {
    writeFile(fs::path(kRoot) / "conf/cfg.json",
              std::string(R"({"log_dir":"/tmp/corvane-e2e/log/corvane.log","log_backup":2,)") +
                  R"("log_level":"debug","interval":1,"elapsed_time":1)" +
                  (probes.empty() ? "" : R"(,"probes":")" + probes + "\"") + more + "}");
  }

  void startDaemon() {
    daemon_ = ::fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      const int out = ::open("/tmp/corvane-e2e/log/stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const std::string program = std::string(kRoot) + "/bin/corvane";
      ::execl(program.c_str(), "corvane", nullptr);
      ::_exit(127);
    }
  }

  // Waits until the daemon has logged its `n`th load of the probes.
  bool waitForLoad(size_t n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (countOf(readFile(fs::path(kRoot) / "log/corvane.log"), "probe set ") >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "load " << n << " of the probes not logged within " << limit.count()
                  << " s; daemon output:\n"
                  << readFile(fs::path(kRoot) / "log/stdout.txt");
    return false;
  }

  nlohmann::json nextReport(collector::Collector& c) {
    auto req = c.Next(kPeriod * 3);
    if (!req) {
      ADD_FAILURE() << "no report; daemon output:\n"
                    << readFile(fs::path(kRoot) / "log/stdout.txt") << "\nlog:\n"
                    << readFile(fs::path(kRoot) / "log/corvane.log");
      return nullptr;
    }
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->target, "/o_iaas_traffic_based_location_isp");
    bodies_.push_back(req->body);
    std::cout << collector::RenderReport(req->body);
    return nlohmann::json::parse(req->body);
  }

  pid_t daemon_ = -1;
  std::vector<std::string> bodies_;
};

TEST_F(DaemonOnTheHostKernel, AutoPicksTheTracepointSetAndReportsEachPeriodsTraffic) {
  writeConfig("");
  collector::Collector collector("127.0.0.1", E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(1, 60s));
  const auto attachedAt = std::chrono::steady_clock::now();
  const std::string firstLog = readFile(fs::path(kRoot) / "log/corvane.log");
  EXPECT_THAT(firstLog, ::testing::HasSubstr("probe set tracepoint attached: tp_btf_net_dev_queue "
                                             "tp_btf_tcp_sendmsg_locked tp_btf_sock_recv_length"));

  const uint64_t outBefore = vmtest::QuiescentIpv4OutOctets();
  {
    // TCP over IPv4: .2 sends 100000 bytes to .3, which answers 50000.
    auto tcp = ConnectTcp(AF_INET, Addr().two, Addr().three);
    vmtest::SendAll(tcp.client.Get(), 100000);
    vmtest::ReadExactly(tcp.server.Get(), 100000);
    vmtest::SendAll(tcp.server.Get(), 50000);
    vmtest::ReadExactly(tcp.client.Get(), 50000);
  }
  const uint64_t tcpOut = vmtest::QuiescentIpv4OutOctets() - outBefore;
  {
    // UDP over IPv4, connected both ways: 10 datagrams of 1000 bytes to .3.
    auto tx = vmtest::BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(Addr().two));
    auto rx = vmtest::BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse(Addr().three));
    const auto txAt = vmtest::LocalEndpoint(tx.Get());
    const auto rxAt = vmtest::LocalEndpoint(rx.Get());
    ASSERT_EQ(::connect(tx.Get(), rxAt.Addr(), rxAt.length), 0);
    ASSERT_EQ(::connect(rx.Get(), txAt.Addr(), txAt.length), 0);
    for (int i = 0; i < 10; ++i) {
      vmtest::SendDatagram(tx.Get(), 1000);
      ASSERT_EQ(vmtest::ReceiveDatagram(rx.Get()), 1000u);
    }
  }
  const uint64_t out6Before = Ipv6OutOctets();
  {
    // TCP over IPv6: the first address sends 30000 bytes to the second.
    auto tcp6 = ConnectTcp(AF_INET6, Addr().six1, Addr().six2);
    vmtest::SendAll(tcp6.client.Get(), 30000);
    vmtest::ReadExactly(tcp6.server.Get(), 30000);
  }
  vmtest::QuiescentIpv4OutOctets();
  const uint64_t tcp6Out = Ipv6OutOctets() - out6Before;
  ASSERT_LT(std::chrono::steady_clock::now() - attachedAt, kPeriod - 1s)
      << "the traffic did not fit into the first period";

  const auto first = nextReport(collector);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.at("sn"), kSerial);
  const auto rows = rowsOf(first);

  // .3 (province 1): what .2 sent to it and read back from it.
  const Row* toThree = find(rows, 1, Addr().isp, 4);
  ASSERT_NE(toThree, nullptr) << first.dump();
  EXPECT_EQ(toThree->tcpRecv, 50000u);
  EXPECT_EQ(toThree->udpSend, 10u * (1000 + 8 + 20));
  EXPECT_EQ(toThree->udpRecv, 0u);
  // .2 (province 12, the host's own): what .3 sent back, and its reads.
  const Row* toTwo = find(rows, 12, Addr().isp, 4);
  ASSERT_NE(toTwo, nullptr) << first.dump();
  EXPECT_EQ(toTwo->tcpRecv, 100000u);
  EXPECT_EQ(toTwo->udpRecv, 10000u);
  EXPECT_EQ(toTwo->udpSend, 0u);
  // Every IPv4 octet the namespace sent for the TCP exchange, headers included.
  EXPECT_EQ(toThree->tcpSend + toTwo->tcpSend, tcpOut);
  EXPECT_GT(toThree->tcpSend, 100000u);
  EXPECT_GT(toTwo->tcpSend, 50000u);
  // IPv6, sends included: the second address (province 1) got 30000
  // bytes from the first (province 12), which got the acknowledgements.
  const Row* sixToTwo = find(rows, 1, Addr().isp, 6);
  const Row* sixToOne = find(rows, 12, Addr().isp, 6);
  ASSERT_NE(sixToTwo, nullptr) << first.dump();
  ASSERT_NE(sixToOne, nullptr) << first.dump();
  EXPECT_EQ(sixToOne->tcpRecv, 30000u);
  EXPECT_EQ(sixToTwo->tcpRecv, 0u);
  EXPECT_GT(sixToTwo->tcpSend, 30000u);
  EXPECT_EQ(sixToTwo->tcpSend + sixToOne->tcpSend, tcp6Out);
  EXPECT_EQ(sixToTwo->udpSend + sixToTwo->udpRecv + sixToOne->udpSend + sixToOne->udpRecv, 0u);

  // The exceptional-flow section names .3 (another province and ISP) and not
  // .2 (the host's own network).
  const std::string flows = readFile(fs::path(kRoot) / "log/exceptional_flow.log");
  const std::string expectedRow = PadRight(Addr().three, 24) + "中国" + std::string(14, ' ');
  EXPECT_NE(flows.find(expectedRow), std::string::npos) << flows;
  EXPECT_EQ(flows.find(Addr().two + " "), std::string::npos) << flows;

  // After the report the probes are loaded anew with empty maps: a period
  // without traffic of the test has none of its locations.
  ASSERT_TRUE(waitForLoad(2, 60s));
  const auto second = nextReport(collector);
  ASSERT_FALSE(second.is_null());
  const auto later = rowsOf(second);
  for (auto [prov, proto] :
       {std::pair{1u, 4u}, std::pair{12u, 4u}, std::pair{1u, 6u}, std::pair{12u, 6u}}) {
    EXPECT_EQ(find(later, prov, Addr().isp, proto), nullptr) << second.dump();
  }

  // The device key never reaches the log.
  const std::string log = readFile(fs::path(kRoot) / "log/corvane.log");
  EXPECT_EQ(countOf(log, "probe set tracepoint attached:"), countOf(log, "probe set "));
  EXPECT_EQ(log.find(kDeviceKey), std::string::npos);
  EXPECT_EQ(readFile(fs::path(kRoot) / "log/stdout.txt").find(kDeviceKey), std::string::npos);
}

TEST_F(DaemonOnTheHostKernel, ForcedKprobesEndTheDaemonWithTheAttachMessage) {
  writeConfig("kprobe");
  startDaemon();
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  pid_t done = 0;
  while ((done = ::waitpid(daemon_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(done, daemon_) << "the daemon did not end";
  daemon_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(readFile(fs::path(kRoot) / "log/stdout.txt"),
              ::testing::HasSubstr("Opening kprobe kprobe_ip_output: "));
}

// Waits up to `limit` (at least one look) for the daemon to end; its wait
// status, or -1.
int waitForExit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(50ms);
  }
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
  writeFile(tmp, content, 0644);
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
  const std::vector<Row> firstRows = rowsOf(first);
  // The probes see the whole host: other tests' traffic between the same
  // addresses may add to the rows, never take away.
  ASSERT_NE(find(firstRows, 12, Addr().isp, 4), nullptr) << first.dump();
  EXPECT_GE(find(firstRows, 12, Addr().isp, 4)->tcpRecv, 20000u);

  // New databases place the test addresses elsewhere: province 5, ISP 9.
  for (const char* db : {"ipv4.mmdb", "ipv6.mmdb"}) {
    replaceFile(fs::path(kRoot) / "conf" / db, readFile(fs::path(E2E_MOVED_FIXTURES) / db));
  }
  ASSERT_TRUE(waitForLoad(2, 60s));
  sendToThree(30000);
  const auto second = nextReport(collector);
  ASSERT_FALSE(second.is_null());
  const std::vector<Row> secondRows = rowsOf(second);
  const Row* moved = find(secondRows, 5, 9, 4);
  ASSERT_NE(moved, nullptr) << second.dump();
  EXPECT_GE(moved->tcpRecv, 30000u);
  EXPECT_EQ(find(secondRows, 12, Addr().isp, 4), nullptr) << second.dump();
  std::string log = readFile(fs::path(kRoot) / "log/corvane.log");
  EXPECT_THAT(log, ::testing::HasSubstr("location databases reloaded: ipv4.mmdb build epoch "));

  // A damaged replacement: logged, the open pair stays, the daemon goes on.
  replaceFile(fs::path(kRoot) / "conf/ipv4.mmdb", std::string(4096, 'x'));
  ASSERT_TRUE(waitForLoad(3, 60s));
  sendToThree(40000);
  const auto third = nextReport(collector);
  ASSERT_FALSE(third.is_null());
  const std::vector<Row> thirdRows = rowsOf(third);
  ASSERT_NE(find(thirdRows, 5, 9, 4), nullptr) << third.dump();
  EXPECT_GE(find(thirdRows, 5, 9, 4)->tcpRecv, 40000u);
  log = readFile(fs::path(kRoot) / "log/corvane.log");
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "location databases not reloaded, the open ones stay in use: ipv4.mmdb: "));
  EXPECT_EQ(waitForExit(daemon_, 0s), -1) << "the daemon ended";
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
  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);

  // The partial period arrives as a normal report with its own timestamp, and
  // the daemon ends cleanly with its probes detached.
  const auto report = nextReport(collector);
  ASSERT_FALSE(report.is_null());
  const std::vector<Row> reportRows = rowsOf(report);
  EXPECT_GE(report.at("timestamp").get<int64_t>(), stoppedAt);
  EXPECT_LE(report.at("timestamp").get<int64_t>(), stoppedAt + 5);
  const Row* toTwo = find(reportRows, 12, Addr().isp, 4);
  ASSERT_NE(toTwo, nullptr) << report.dump();
  EXPECT_EQ(toTwo->tcpRecv, 20000u);
  const int status = waitForExit(daemon_, 20s);
  daemon_ = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = readFile(fs::path(kRoot) / "log/corvane.log");
  EXPECT_THAT(log, ::testing::HasSubstr("received SIGTERM, stopping"));
  EXPECT_THAT(log, ::testing::HasSubstr("corvane stopped"));
}

TEST_F(DaemonOnTheHostKernel, StopWithASilentCollectorIsBoundedAndASecondSignalEndsAtOnce) {
  writeConfig("");
  // Accepts connections and never answers.
  collector::Collector silent("127.0.0.1", E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(1, 60s));
  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  const auto stopAt = std::chrono::steady_clock::now();
  int status = waitForExit(daemon_, 80s);  // the post gives up after 60 s
  ASSERT_NE(status, -1) << "the stop outlasted the post's time bound";
  EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 50s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::size_t loads = countOf(readFile(fs::path(kRoot) / "log/corvane.log"), "probe set ");
  startDaemon();
  ASSERT_TRUE(waitForLoad(loads + 1, 60s));
  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  std::this_thread::sleep_for(3s);  // in the final post now
  ASSERT_EQ(waitForExit(daemon_, 0s), -1) << "ended before the second signal";
  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  status = waitForExit(daemon_, 5s);
  daemon_ = -1;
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

TEST_F(DaemonOnTheHostKernel, TelemetryFileAfterARealCycleTellsWhatTheCycleDid) {
  if (!testkit::PromParserAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  // Maps of two flows: the test's traffic alone has more send flows than that.
  writeConfig("", R"(,"max_flows":2)");
  const fs::path prom = fs::path(kRoot) / "log/corvane.prom";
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
  ASSERT_TRUE(fs::exists(prom)) << readFile(fs::path(kRoot) / "log/corvane.log");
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
  const auto logged = loggedFlowCounts(readFile(fs::path(kRoot) / "log/corvane.log"));
  for (const char* map : {"tcp_send_bytes", "udp_send_bytes", "tcp_recv_bytes", "udp_recv_bytes"}) {
    const std::string key = std::string("corvane_map_entries_read{map=\"") + map + "\"}";
    ASSERT_GE(logged.at(map).size(), cycles) << map;
    EXPECT_EQ(got.At(key), logged.at(map)[cycles - 1]) << map;
    EXPECT_EQ(got.At(std::string("corvane_map_capacity_entries{map=\"") + map + "\"}"), 2) << map;
  }
  EXPECT_GE(got.At(R"(corvane_map_entries_read{map="tcp_recv_bytes"})"), 1);
  // The full maps turned flows away: counted as the daemon logged them.
  const auto [flows, bytes] =
      loggedSendDrops(readFile(fs::path(kRoot) / "log/corvane.log"), cycles);
  EXPECT_GE(flows, 1u);
  EXPECT_EQ(got.At(R"(corvane_map_dropped_flows_total{map="tcp_send_bytes"})"), flows);
  EXPECT_EQ(got.At(R"(corvane_map_dropped_bytes_total{map="tcp_send_bytes"})"), bytes);
  // Maps that fill up are drained between ticks (the figure of a cycle counts
  // the drains before it): counted as logged.
  const size_t drains =
      countOf(logBeforeCycle(readFile(fs::path(kRoot) / "log/corvane.log"), cycles), "drained ");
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
// their own. The daemon drains the maps during the period, and the period's
// report carries every byte the namespace sent, headers included.
TEST_F(DaemonOnTheHostKernel, PeriodWithMoreFlowsThanTheMapsHoldReportsEveryByte) {
  constexpr uint32_t kDestinations = 200000;
  constexpr size_t kPayload = 32;
  // 100.64.0.0/10 is routed out through the loopback device, which queues
  // every datagram (where the tracepoint set counts it) and hands it back to a
  // namespace that does not forward: nothing answers.
  if (std::system("ip route show 100.64.0.0/10 | grep -q lo") != 0) {
    for (const char* command :
         {"ip addr add 100.64.0.1/32 dev lo", "ip route add 100.64.0.0/10 dev lo src 100.64.0.1"}) {
      ASSERT_EQ(std::system(command), 0) << command;
    }
  }
  writeConfig("");
  collector::Collector collector("127.0.0.1", E2E_PORT);
  startDaemon();
  ASSERT_TRUE(waitForLoad(1, 60s));
  const auto attachedAt = std::chrono::steady_clock::now();

  auto socket = vmtest::BoundSocket(AF_INET, SOCK_DGRAM, Endpoint::Parse("100.64.0.1"));
  const char payload[kPayload] = {};
  // 40,000 new flows a second: over ten times the rate of a host that meets a
  // million peers in five minutes, yet slow enough that a daemon starved of CPU
  // on a loaded test machine for a few tens of milliseconds still drains in time.
  constexpr uint32_t kFlowsPerSecond = 40000;
  constexpr uint32_t kBurst = 2000;
  for (uint32_t i = 0; i < kDestinations; ++i) {
    if (i % kBurst == 0) {
      std::this_thread::sleep_until(
          attachedAt + std::chrono::microseconds(uint64_t{i} * 1'000'000 / kFlowsPerSecond));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0x64400000u + 2 + i);  // 100.64.0.2 on
    ASSERT_EQ(::sendto(socket.Get(), payload, sizeof payload, 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof payload))
        << std::strerror(errno);
  }
  const auto sending = std::chrono::steady_clock::now() - attachedAt;
  std::cout << "sent " << kDestinations << " datagrams in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(sending).count() << " ms\n";
  ASSERT_LT(sending, kPeriod - 1s) << "the traffic did not fit into the first period";

  const auto first = nextReport(collector);
  ASSERT_FALSE(first.is_null());
  const std::vector<Row> firstRows = rowsOf(first);
  const Row* flood = find(firstRows, 30, 30, 4);
  ASSERT_NE(flood, nullptr);
  EXPECT_EQ(flood->udpSend, uint64_t{kDestinations} * (20 + 8 + kPayload));
  EXPECT_EQ(flood->tcpSend + flood->tcpRecv + flood->udpRecv, 0u);
  const std::string log = readFile(fs::path(kRoot) / "log/corvane.log");
  EXPECT_THAT(log, ::testing::HasSubstr("drained ")) << log.substr(0, 4000);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("drained ") != std::string::npos) std::cout << line << "\n";
  }
}

}  // namespace
}  // namespace corvane
