// The daemon as the package installed it, run from the package's own paths
// inside the installed Debian root (CORVANE_PACKAGE_ROOT, made by
// package_test.sh): its programs, its libraries as apt resolved them, the
// operator's deployment in /opt/corvane/conf and /etc/kelmo of that root.
//
// The test moves into network and mount namespaces of its own, gives the root
// the host's /proc, /sys and /dev there, points the report endpoint's host
// name at a collector on the private loopback, and runs the packaged daemon
// chrooted into the root with the tracepoint set. The daemon's period is the
// production one, so the report checked is the one it sends when it is
// stopped.
#include <bpf/btf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "collector.h"
#include "corvane/collect/probe_set.h"
#include "e2e/install_tree.h"
#include "e2e/private_host.h"
#include "e2e/reports.h"
#include "exchange.h"
#include "net.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Addr;
using e2e::FindRow;
using e2e::ReadFile;
using vmtest::ConnectTcp;
using vmtest::Endpoint;

[[maybe_unused]] ::testing::Environment* const kPrivateHost =
    ::testing::AddGlobalTestEnvironment(new e2e::PrivateHostEnvironment);

// Host and port of the report endpoint the daemon was built with.
struct ReportTarget {
  std::string host;
  uint16_t port;
};
ReportTarget ReportEndpoint() {
  static const std::regex url(R"(http://([^/:]+)(?::([0-9]+))?/.*)");
  std::smatch m;
  const std::string text = PACKAGE_REPORT_URL;
  if (!std::regex_match(text, m, url)) {
    throw std::runtime_error("report URL not plain http://host[:port]/path: " + text);
  }
  return {m[1], static_cast<uint16_t>(m[2].matched ? std::stoi(m[2]) : 80)};
}

// Why the running kernel cannot run the tracepoint set the operator's
// cfg.json asks for, or the empty text.
std::string TracepointSetMissing() {
  std::unique_ptr<btf, decltype(&btf__free)> kernel(btf__load_vmlinux_btf(), &btf__free);
  if (!kernel) return "this kernel has no BTF";
  for (const auto& row : kTracepointRows) {
    if (!KernelHasTracepoint(row.name, kernel.get())) {
      return "this kernel lacks the tracepoint " + std::string(row.name);
    }
  }
  return {};
}

void BindInto(const fs::path& root, const char* dir) {
  fs::create_directories(root / (dir + 1));
  const std::string target = (root / (dir + 1)).string();
  if (::mount(dir, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), std::string("bind ") + dir);
  }
}

// The packaged daemon chrooted into the installed root, its output in `out`;
// stopped with SIGTERM and reaped by the object.
class ChrootedDaemon {
 public:
  ChrootedDaemon(const fs::path& root, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string rootText = root.string();
    std::vector<char*> argv{const_cast<char*>("chroot"), const_cast<char*>(rootText.c_str()),
                            const_cast<char*>("/opt/corvane/bin/corvane"), nullptr};
    const int rc = ::posix_spawnp(&pid_, "chroot", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn chroot");
  }
  ChrootedDaemon(const ChrootedDaemon&) = delete;
  ChrootedDaemon& operator=(const ChrootedDaemon&) = delete;
  ~ChrootedDaemon() {
    if (pid_ > 0) Stop();
  }

  bool Running() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
    }
    return pid_ > 0;
  }
  // SIGTERM, then the wait status.
  int Stop() {
    if (Running()) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

class InstalledDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = e2e::PrivateHostEnvironment::Problem(); !why.empty()) GTEST_SKIP() << why;
    if (const auto why = TracepointSetMissing(); !why.empty()) GTEST_SKIP() << why;
    const char* root = std::getenv("CORVANE_PACKAGE_ROOT");
    ASSERT_NE(root, nullptr) << "CORVANE_PACKAGE_ROOT names the installed root";
    root_ = root;
    ASSERT_TRUE(fs::exists(root_ / "opt/corvane/bin/corvane")) << root_;
    for (const char* dir : {"/proc", "/sys", "/dev"}) BindInto(root_, dir);
    // Name resolution inside the root sends the endpoint's host to the private loopback.
    e2e::WriteFile(root_ / "etc/hosts",
                   ReadFile(root_ / "etc/hosts") + "127.0.0.1 " + ReportEndpoint().host + "\n");
  }

  fs::path root_;
};

TEST_F(InstalledDaemon, RunsFromThePackagesPathsAndReportsRealTraffic) {
  const e2e::InstallTree tree(root_ / "opt/corvane");
  collector::Collector collector("127.0.0.1", ReportEndpoint().port);
  // Beside the root, not in the package's log/: purge leaves what it does not know.
  const fs::path output = root_.parent_path() / "daemon-output.txt";
  ChrootedDaemon daemon(root_, output);

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ReadFile(tree.Log()).find("probe set ") == std::string::npos && daemon.Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = ReadFile(tree.Log());
  ASSERT_THAT(log, ::testing::HasSubstr("probe set tracepoint attached"))
      << "output:\n"
      << ReadFile(output) << "\nlog:\n"
      << log;

  {
    // TCP over IPv4: .2 sends 100000 bytes to .3, which answers 50000.
    auto tcp = ConnectTcp(AF_INET, Addr().two, Addr().three);
    vmtest::SendAll(tcp.client.Get(), 100000);
    vmtest::ReadExactly(tcp.server.Get(), 100000);
    vmtest::SendAll(tcp.server.Get(), 50000);
    vmtest::ReadExactly(tcp.client.Get(), 50000);
  }
  {
    // UDP over IPv4, connected both ways: 10 datagrams of 1000 bytes to .3.
    const auto udp = vmtest::ConnectedUdp(AF_INET, Addr().two, Addr().three);
    for (int i = 0; i < 10; ++i) {
      vmtest::SendDatagram(udp.a.Get(), 1000);
      ASSERT_EQ(vmtest::ReceiveDatagram(udp.b.Get()), 1000u);
    }
  }
  vmtest::QuiescentIpv4OutOctets();

  // A stop reports the partial period, then the daemon ends with status 0.
  std::thread stopper([&daemon] { EXPECT_EQ(daemon.Stop(), 0); });
  std::vector<std::string> bodies;
  const auto report = e2e::NextReport(collector, tree, 60s, bodies);
  stopper.join();
  ASSERT_FALSE(report.is_null()) << "output:\n" << ReadFile(output);
  // The serial number the operator deployed in the root's /etc/kelmo.
  std::string serial = ReadFile(root_ / "etc/kelmo/.efuse_sn");
  serial.erase(serial.find_last_not_of(" \t\r\n") + 1);
  EXPECT_EQ(report.at("sn"), serial);
  const auto rows = e2e::RowsOf(report);
  const e2e::Row* toThree = FindRow(rows, 1, Addr().isp, 4);
  ASSERT_NE(toThree, nullptr) << report.dump();
  EXPECT_EQ(toThree->tcpRecv, 50000u);
  EXPECT_GT(toThree->tcpSend, 100000u);
  EXPECT_EQ(toThree->udpSend, 10u * (1000 + 8 + 20));
  const e2e::Row* toTwo = FindRow(rows, 12, Addr().isp, 4);
  ASSERT_NE(toTwo, nullptr) << report.dump();
  EXPECT_EQ(toTwo->tcpRecv, 100000u);
  EXPECT_EQ(toTwo->udpRecv, 10000u);

  // What the daemon writes lies in the package's log/: its log, the telemetry.
  EXPECT_THAT(ReadFile(tree.Root() / "log/corvane.prom"),
              ::testing::HasSubstr("corvane_probe_set_info{set=\"tracepoint\"} 1"));
}

}  // namespace
}  // namespace corvane
