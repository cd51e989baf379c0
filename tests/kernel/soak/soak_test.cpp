// The daemon, built with a short period and a short pause before each reload
// of its probes, runs hundreds of cycles on the host kernel with real traffic
// in every one. What it holds after the last cycle (resident memory, its
// peak, open file descriptors, and the BPF maps, programs and links behind
// them) must be what it held after the tenth, within a small margin: a
// resource that leaks a little per cycle shows here long before a host notices.
//
// Like the end-to-end test, it runs in network and mount namespaces of its own
// (traffic, collector, identity files and installation tree stay private).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "e2e/install_tree.h"
#include "e2e/log_counter.h"
#include "e2e/private_host.h"
#include "e2e/reports.h"
#include "net.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Addr;

constexpr const char* kRoot = "/tmp/corvane-soak";
constexpr int kCycles = SOAK_CYCLES;
constexpr int kBaselineCycle = 10;
constexpr auto kPeriod = std::chrono::milliseconds(SOAK_PERIOD_MS);
// Per cycle: TCP bytes .2 sends to .3, and datagrams of kDatagram bytes from
// .2 to fresh addresses of .3's network (new flows every cycle).
constexpr uint64_t kTcpBytes = 20000;
constexpr int kDatagrams = 4;
constexpr size_t kDatagram = 100;
// Resident memory may step once as the allocator grows an arena (seen: 2.2
// MiB at one cycle, flat before and after); a leak of 8 KiB a cycle passes it
// over the 490 cycles measured.
constexpr uint64_t kMemoryMargin = 4 * 1024 * 1024;

[[maybe_unused]] ::testing::Environment* const kPrivateHost =
    ::testing::AddGlobalTestEnvironment(new e2e::PrivateHostEnvironment);

// What a process holds.
struct Holdings {
  uint64_t rss = 0, hwm = 0;
  size_t fds = 0, maps = 0, programs = 0, links = 0;
};

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
  constexpr double kMiB = 1024.0 * 1024.0;
  return out << "VmRSS " << h.rss / kMiB << " MiB, VmHWM " << h.hwm / kMiB << " MiB, " << h.fds
             << " fds (" << h.maps << " maps, " << h.programs << " programs, " << h.links
             << " links)";
}

// BPF objects are told apart by their fdinfo: a link's names its link_id (and
// its program's prog_id), a program's its prog_id, a map's its map_id.
Holdings sampleHoldings(pid_t pid) {
  Holdings h;
  h.rss = e2e::InstallTree::StatusBytes(pid, "VmRSS:");
  h.hwm = e2e::InstallTree::StatusBytes(pid, "VmHWM:");
  const fs::path proc = "/proc/" + std::to_string(pid);
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    ++h.fds;
    const std::string info = e2e::ReadFile(proc / "fdinfo" / fd.path().filename());
    if (info.find("\nlink_id:") != std::string::npos) {
      ++h.links;
    } else if (info.find("\nprog_id:") != std::string::npos) {
      ++h.programs;
    } else if (info.find("\nmap_id:") != std::string::npos) {
      ++h.maps;
    }
  }
  return h;
}

// What the daemon holds once its descriptors are steady: right after a load
// it may still be closing what the load needed, or writing its telemetry.
Holdings holdingsOf(pid_t pid) {
  Holdings h = sampleHoldings(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    const Holdings again = sampleHoldings(pid);
    const bool steady = again.fds == h.fds && again.maps == h.maps &&
                        again.programs == h.programs && again.links == h.links;
    h = again;
    if (steady) break;
  }
  return h;
}

void sendCycleTraffic(int cycle) {
  auto tcp = vmtest::ConnectTcp(AF_INET, Addr().two, Addr().three);
  vmtest::SendAll(tcp.client.Get(), kTcpBytes);
  vmtest::ReadExactly(tcp.server.Get(), kTcpBytes);
  auto udp = vmtest::BoundSocket(AF_INET, SOCK_DGRAM, vmtest::Endpoint::Parse(Addr().two));
  for (int i = 0; i < kDatagrams; ++i) {
    const int host = 4 + (cycle * kDatagrams + i) % 250;
    const auto to = vmtest::Endpoint::Parse(
        "127.63." + std::to_string(Addr().isp) + "." + std::to_string(host), 9);
    vmtest::SendDatagram(udp.Get(), kDatagram, &to);
  }
}

TEST(DaemonSoak, HoldsNoMoreAfterHundredsOfCyclesThanAfterTheTenth) {
  if (const auto& why = e2e::PrivateHostEnvironment::Problem(); !why.empty()) GTEST_SKIP() << why;
  const e2e::InstallTree tree(kRoot);
  e2e::WriteIdentity("/tmp");
  tree.Install(SOAK_DAEMON, SOAK_FIXTURES, E2E_KEY_FILE);
  tree.Prepare(12, Addr().isp);
  // No final report at the stop: nothing collects it then.
  tree.WriteConfig("info", R"(,"report_on_stop":false)");
  std::optional<collector::Collector> collector(std::in_place, "127.0.0.1", E2E_PORT);
  e2e::DaemonProcess daemon(tree);
  e2e::LogCounter loads(tree.Log(), "probe set ");
  // The daemon's `n`th load of its probes: before cycle n, after cycle n - 1.
  const auto waitForLoad = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (loads.Count() < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "load " << n << " not logged; daemon output:\n"
                      << e2e::ReadFile(tree.Output());
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };

  const auto started = std::chrono::steady_clock::now();
  Holdings baseline;
  uint64_t tcpCounted = 0, udpCounted = 0;
  int64_t lastTimestamp = 0;
  std::vector<std::string> bodies;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    ASSERT_TRUE(waitForLoad(cycle));
    if (cycle == kBaselineCycle + 1) {
      baseline = holdingsOf(daemon.Pid());
      std::cout << "after cycle " << kBaselineCycle << ": " << baseline << "\n";
    } else if (cycle % 100 == 1 && cycle > 1) {
      std::cout << "after cycle " << cycle - 1 << ": " << holdingsOf(daemon.Pid()) << "\n";
    }
    sendCycleTraffic(cycle);
    const auto req = collector->Next(kPeriod * 20 + 60s);
    ASSERT_TRUE(req) << "no report for cycle " << cycle << "; log:\n" << e2e::ReadFile(tree.Log());
    const auto report = nlohmann::json::parse(req->body);
    EXPECT_GE(report.at("timestamp").get<int64_t>(), lastTimestamp) << "cycle " << cycle;
    lastTimestamp = report.at("timestamp").get<int64_t>();
    const auto rows = e2e::RowsOf(report);
    if (const e2e::Row* three = e2e::FindRow(rows, 12, Addr().isp, 4)) tcpCounted += three->tcpRecv;
    if (const e2e::Row* fresh = e2e::FindRow(rows, 1, Addr().isp, 4)) udpCounted += fresh->udpSend;
  }
  ASSERT_TRUE(waitForLoad(kCycles + 1));
  const Holdings last = holdingsOf(daemon.Pid());
  // A post under way now is refused at once instead of waiting for its time
  // bound, and the stop is quick.
  collector.reset();
  daemon.Stop();
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "after cycle " << kCycles << ": " << last << "\n"
            << kCycles << " cycles in "
            << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s\n";

  // The report's HTTP connection may be open at one look and closed at the
  // other: descriptors must not grow, BPF objects stay the same.
  EXPECT_LE(last.fds, baseline.fds);
  EXPECT_EQ(last.maps, baseline.maps);
  EXPECT_EQ(last.programs, baseline.programs);
  EXPECT_EQ(last.links, baseline.links);
  EXPECT_GE(baseline.links, 1u) << "the probes' links are not the daemon's";
  EXPECT_LE(last.rss, baseline.rss + kMemoryMargin);
  EXPECT_LE(last.hwm, baseline.hwm + kMemoryMargin);

  // The traffic was counted, never more than once. Bytes sent between a
  // period's snapshot and the reload are lost by design, and a reload that
  // outlasts the short period (a loaded machine) leaves the next tick due at
  // once, so the share counted varies with the machine's load.
  const uint64_t tcpSent = kTcpBytes * kCycles;
  const uint64_t udpSent = uint64_t{kDatagrams} * (kDatagram + 28) * kCycles;
  std::cout << "counted " << tcpCounted << " of " << tcpSent << " TCP bytes received, "
            << udpCounted << " of " << udpSent << " UDP bytes sent\n";
  EXPECT_LE(tcpCounted, tcpSent);
  EXPECT_LE(udpCounted, udpSent);
  EXPECT_GT(tcpCounted, 0u);
  EXPECT_GT(udpCounted, 0u);
}

}  // namespace
}  // namespace corvane
