// Peak memory of the real daemon when one period carries a million distinct
// flows, against the kernel memory of its own maps, natively (root, on the
// host's kernel, in private network and mount namespaces). For each map
// capacity asked for it installs a tree, starts the daemon (a variant with a
// period long enough for the flood) with `max_flows` at that capacity, sends
// one datagram to each of N distinct addresses within the first period, and
// prints the daemon's VmHWM, the memlock of every map it holds (from
// /proc/PID/fdinfo) and their ratio, with the period's reported bytes against
// those sent.
//
//   daemon_flows_memory_bench [--flows N] [--rate FLOWS_PER_SECOND] [MAX_FLOWS...]
//
// Default: 1,000,000 flows at 40,000 a second, for max_flows 1048576 (the
// maps hold the period; the daemon still drains at half their capacity) and
// 10240 (the default: the period lives on drains).
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collector.h"
#include "e2e/flood.h"
#include "e2e/install_tree.h"
#include "e2e/log_counter.h"
#include "e2e/private_host.h"
#include "e2e/reports.h"

namespace {

namespace fs = std::filesystem;
namespace e2e = corvane::e2e;
using namespace std::chrono_literals;

constexpr auto kPeriod = std::chrono::seconds(FLOWS_BENCH_PERIOD);
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  uint32_t flows = 1'000'000;
  uint32_t rate = 40'000;
  std::vector<uint32_t> maxFlows;
};

bool parseNumber(std::string_view text, uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out > 0;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--flows" || arg == "--rate") && i + 1 < argc) {
      if (!parseNumber(argv[++i], arg == "--flows" ? o.flows : o.rate)) return false;
    } else {
      uint32_t m = 0;
      if (!parseNumber(arg, m)) return false;
      o.maxFlows.push_back(m);
    }
  }
  if (o.maxFlows.empty()) o.maxFlows = {1'048'576, 10'240};
  return o.flows <= (1u << 21) - 2;  // within 100.96.0.0/11
}

// Flows and bytes the daemon logged as turned away by a full map, all maps.
std::pair<uint64_t, uint64_t> loggedDrops(const std::string& log) {
  static const std::regex drop(R"((\d+) flows (\d+) bytes)");
  std::pair<uint64_t, uint64_t> sum{0, 0};
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("flows dropped, map full:") == std::string::npos) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), drop), end; it != end; ++it) {
      sum.first += std::stoull((*it)[1]);
      sum.second += std::stoull((*it)[2]);
    }
  }
  return sum;
}

// The memlock of every BPF map the process holds, summed: what the kernel
// charges for the maps themselves.
uint64_t mapsKernelMemory(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  uint64_t sum = 0;
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    const std::string info = e2e::ReadFile(proc / "fdinfo" / fd.path().filename());
    if (info.find("\nmap_id:") == std::string::npos) continue;
    const size_t at = info.find("\nmemlock:");
    if (at != std::string::npos) sum += std::stoull(info.substr(at + 9));
  }
  return sum;
}

void measure(const Options& o, uint32_t maxFlows) {
  const e2e::InstallTree tree("/tmp/corvane-flows-bench");
  e2e::WriteIdentity("/tmp");
  tree.Install(FLOWS_BENCH_DAEMON, FLOWS_BENCH_DATABASES, E2E_KEY_FILE);
  fs::remove(tree.Log());
  tree.Prepare(12, 1);
  // No final report at the stop: nothing collects it then.
  tree.WriteConfig("info", R"(,"report_on_stop":false,"max_flows":)" + std::to_string(maxFlows));

  corvane::collector::Collector collector("127.0.0.1", E2E_PORT);
  e2e::DaemonProcess daemon(tree);
  e2e::LogCounter loads(tree.Log(), "probe set ");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (loads.Count() < 1) {
    if (std::chrono::steady_clock::now() > deadline || daemon.WaitForExit(0ms) != -1) {
      throw std::runtime_error("the daemon did not load its probes; its output:\n" +
                               e2e::ReadFile(tree.Output()));
    }
    std::this_thread::sleep_for(20ms);
  }
  const uint64_t loadedPeak = e2e::InstallTree::StatusBytes(daemon.Pid(), "VmHWM:");
  const uint64_t mapsMemory = mapsKernelMemory(daemon.Pid());

  // 100.96.0.2 on: the end-to-end tests' floods (100.64.0.2 on) may run beside
  // this on the host, and the probes see them too.
  const e2e::Flood flood{
      .destinations = o.flows, .flowsPerSecond = o.rate, .firstAddress = 0x64600002};
  const auto sending = e2e::SendFlood(flood, std::chrono::steady_clock::now());
  if (sending > kPeriod - 1s) {
    std::printf("  warning: the flood took longer than the first period\n");
  }
  const auto report = collector.Next(kPeriod * 3);
  if (!report) throw std::runtime_error("no report; log:\n" + e2e::ReadFile(tree.Log()));
  const auto rows = e2e::RowsOf(nlohmann::json::parse(report->body));
  const e2e::Row* row = e2e::FindRow(rows, 31, 31, 4);
  const uint64_t reported = row != nullptr ? row->udpSend : 0;
  const uint64_t peak = e2e::InstallTree::StatusBytes(daemon.Pid(), "VmHWM:");
  const std::string log = e2e::ReadFile(tree.Log());
  const auto [droppedFlows, droppedBytes] = loggedDrops(log);

  std::printf(
      "max_flows %u: %u flows sent in %.1f s, reported %llu of %llu bytes (%s), %zu drains, "
      "%llu flows (%llu bytes) dropped by full maps\n"
      "  peak RSS %.1f MiB (%.1f MiB once the probes were loaded); maps' kernel memory %.1f "
      "MiB; peak RSS / maps' memory %.3f\n",
      maxFlows, o.flows, std::chrono::duration<double>(sending).count(),
      static_cast<unsigned long long>(reported), static_cast<unsigned long long>(flood.Bytes()),
      reported == flood.Bytes() ? "every byte" : "NOT every byte", e2e::CountOf(log, "drained "),
      static_cast<unsigned long long>(droppedFlows), static_cast<unsigned long long>(droppedBytes),
      peak / kMiB, loadedPeak / kMiB, mapsMemory / kMiB,
      static_cast<double>(peak) / static_cast<double>(mapsMemory));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--flows N] [--rate FLOWS_PER_SECOND] [MAX_FLOWS...]\n",
                 argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "daemon_flows_memory_bench: needs root (the daemon loads eBPF)\n");
    return 1;
  }
  try {
    if (const std::string why = e2e::EnterPrivateHost(); !why.empty()) {
      throw std::runtime_error(why);
    }
    e2e::RouteFloodThroughLoopback();
    std::printf("daemon peak RSS against its maps' kernel memory, %u flows in one %lld s period\n",
                o.flows, static_cast<long long>(kPeriod.count()));
    for (const uint32_t m : o.maxFlows) measure(o, m);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_flows_memory_bench: %s\n", e.what());
    return 1;
  }
}
