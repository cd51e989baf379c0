// New flows as fast as one sender makes them (root, private network and mount
// namespaces), with the default capacity (max_flows 10240) and the probe set
// the daemon chooses: natively on this host the tracepoint set, in the guest of
// scripts/bench-flood.sh the kprobe set.
//
//   flood_bench [--cost-flows N] [--daemon-nice N|mN] [DESTINATIONS...]
//   (default 1000000 4000000)
//
// 1. For each count of distinct destinations: the daemon (a variant with a
//    600 s period) is started, one datagram goes to each destination with no
//    pause, and the daemon is stopped; its report of the counts since its
//    load is the one checked. Printed: the new-flow rate the sender reached,
//    the fraction of the bytes sent that the report carries (the baseline:
//    every byte sent), what the probes counted as dropped, what reached the
//    daemon through the overflow ring, its drains and peak RSS (at the
//    flood's end, and over its life: the final report's aggregation too).
// 2. The probes' cost per new flow, from the kernel's run-time statistics of
//    the set's program that counts the datagrams (the net_dev_queue
//    tracepoint, or the ip_output kprobe): N new flows inserted into counter
//    maps with room (the baseline), then, with the maps full, N new flows
//    handed to the overflow ring; and the daemon's cost per flow to take them
//    in: a drain of the inserted flows (the baseline) against reading the
//    ring.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "../support/whole_number.h"
#include "base/unique_fd.h"
#include "collector.h"
#include "corvane/collect/context.h"
#include "corvane/collect/overflow_ring.h"
#include "corvane/collect/snapshot.h"
#include "e2e/flood.h"
#include "e2e/install_tree.h"
#include "e2e/log_counter.h"
#include "e2e/private_host.h"
#include "e2e/reports.h"

namespace {

namespace fs = std::filesystem;
namespace e2e = corvane::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
// 100.64.0.2 on: the fixture databases place 100.64.0.0/11 in one location
// and 100.96.0.0/11 in another; a flood of up to 4,194,300 destinations stays
// inside the two.
constexpr uint32_t kFirstAddress = 0x64400002;
constexpr uint32_t kMaxDestinations = (1u << 22) - 4;

struct Options {
  std::vector<uint32_t> destinations;
  uint32_t costFlows = 40000;
  // The daemon's nice value (--daemon-nice N, N negative as -N with a
  // leading "m", e.g. m10): a control that tells a daemon starved of CPU on a
  // loaded machine from one too slow for the flood.
  int daemonNice = 0;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--daemon-nice" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const bool minus = !v.empty() && v[0] == 'm';
      const auto n = corvane::bench::WholeNumber(minus ? v.substr(1) : v);
      if (!n || *n > 20) return false;
      o.daemonNice = minus ? -*n : *n;
      continue;
    }
    const bool cost = arg == "--cost-flows" && i + 1 < argc;
    const auto n = corvane::bench::WholeNumber(cost ? argv[++i] : arg);
    if (!n || *n == 0 || static_cast<uint32_t>(*n) > kMaxDestinations) return false;
    if (cost) {
      o.costFlows = static_cast<uint32_t>(*n);
    } else {
      o.destinations.push_back(static_cast<uint32_t>(*n));
    }
  }
  if (o.destinations.empty()) o.destinations = {1'000'000, 4'000'000};
  return true;
}

// The sum of the numbers after `marker` in every log line that has it.
uint64_t loggedSum(const std::string& log, const std::string& marker) {
  uint64_t sum = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) sum += std::stoull(line.substr(at + marker.size()));
  }
  return sum;
}

// Flows and bytes the daemon logged as turned away by full maps, all maps.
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

// The longest drain the daemon logged ("drained N flows of counter map set S
// in T"), in milliseconds.
double longestDrainMs(const std::string& log) {
  static const std::regex drain(
      R"(drained \d+ flows of counter map set \d in ([0-9.]+)(ms|s|\xc2\xb5s))");
  double longest = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, drain)) continue;
    const double v = std::stod(m[1]);
    longest = std::max(longest, m[2] == "s" ? v * 1000 : m[2] == "ms" ? v : v / 1000);
  }
  return longest;
}

void flood(uint32_t destinations, int daemonNice) {
  const e2e::InstallTree tree("/tmp/corvane-flood-bench");
  e2e::WriteIdentity("/tmp");
  tree.Install(FLOOD_BENCH_DAEMON, FLOOD_BENCH_DATABASES, E2E_KEY_FILE);
  fs::remove(tree.Log());
  tree.Prepare(12, 1);
  tree.WriteConfig("info", R"(,"report_on_stop":true)");

  corvane::collector::Collector collector("127.0.0.1", FLOOD_BENCH_PORT);
  e2e::DaemonProcess daemon(tree);
  e2e::LogCounter loads(tree.Log(), " attached: ");
  const auto deadline = Clock::now() + 120s;
  while (loads.Count() < 1) {
    if (Clock::now() > deadline || daemon.WaitForExit(0ms) != -1) {
      throw std::runtime_error("the daemon did not load its probes; its output:\n" +
                               e2e::ReadFile(tree.Output()));
    }
    std::this_thread::sleep_for(20ms);
  }

  if (daemonNice != 0 &&
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(daemon.Pid()), daemonNice) != 0) {
    throw std::runtime_error("setpriority failed");
  }
  const e2e::Flood flood{
      .destinations = destinations, .flowsPerSecond = 0, .firstAddress = kFirstAddress};
  const auto sending = e2e::SendFlood(flood, Clock::now());
  const uint64_t peak = e2e::InstallTree::StatusBytes(daemon.Pid(), "VmHWM:");
  // A period that ended during the flood reloaded the probes: the report on
  // stop then holds only what came after.
  const bool outlasted = loads.Count() > 1;
  const uint64_t lifePeak = daemon.Stop();
  const auto report = collector.Next(60s);
  if (!report) throw std::runtime_error("no report; log:\n" + e2e::ReadFile(tree.Log()));
  const auto rows = e2e::RowsOf(nlohmann::json::parse(report->body));
  uint64_t reported = 0;
  for (const uint32_t at : {30u, 31u}) {
    if (const e2e::Row* row = e2e::FindRow(rows, at, at, 4)) reported += row->udpSend;
  }
  const std::string log = e2e::ReadFile(tree.Log());
  const auto [droppedFlows, droppedBytes] = loggedDrops(log);
  const double seconds = std::chrono::duration<double>(sending).count();
  std::printf(
      "%u destinations in %.1f s: %.0f new flows/s; reported %llu of %llu bytes: %.6f of the "
      "baseline (every byte sent)%s%s\n"
      "  dropped by the probes: %llu flows, %llu bytes; through the overflow ring: %llu counts; "
      "%zu drains, the longest %.0f ms; daemon peak RSS %.1f MiB at the flood's end, %.1f MiB "
      "over its life (its final report included)\n",
      destinations, seconds, destinations / seconds, static_cast<unsigned long long>(reported),
      static_cast<unsigned long long>(flood.Bytes()),
      static_cast<double>(reported) / static_cast<double>(flood.Bytes()),
      reported == flood.Bytes() ? "" : " NOT EVERY BYTE",
      outlasted ? " (the flood outlasted the daemon's period: the report holds only the counts "
                  "since its reload)"
                : "",
      static_cast<unsigned long long>(droppedFlows), static_cast<unsigned long long>(droppedBytes),
      static_cast<unsigned long long>(loggedSum(log, "counts taken from the overflow ring: ")),
      e2e::CountOf(log, "drained "), longestDrainMs(log), peak / kMiB, lifePeak / kMiB);
  std::fflush(stdout);
}

struct RunStats {
  uint64_t ns = 0, count = 0;
};

RunStats runStats(int programFd) {
  bpf_prog_info info{};
  uint32_t len = sizeof(info);
  if (bpf_obj_get_info_by_fd(programFd, &info, &len) != 0) return {};
  return {info.run_time_ns, info.run_cnt};
}

// The program of the loaded set that counts each datagram of the flood:
// ip_output's kprobe, or net_dev_queue's tracepoint in the form the kernel
// took.
bpf_program* countingProgram(const corvane::CorvaneCtx& ctx) {
  const auto& progs = ctx.Coll.progs();
  if (ctx.Set == corvane::ProbeSet::Kprobe) return progs.kprobe_ip_output;
  return bpf_program__fd(progs.tp_btf_net_dev_queue) >= 0 ? progs.tp_btf_net_dev_queue
                                                          : progs.raw_tp_net_dev_queue;
}

// Sends one datagram to each of `n` destinations from `first` on, and
// returns the counting program's mean run time per call meanwhile.
double nsPerCall(int programFd, uint32_t first, uint32_t n) {
  const RunStats before = runStats(programFd);
  (void)e2e::SendFlood({.destinations = n, .flowsPerSecond = 0, .firstAddress = first},
                       Clock::now());
  const RunStats after = runStats(programFd);
  if (after.count == before.count) throw std::runtime_error("the program did not run");
  return static_cast<double>(after.ns - before.ns) /
         static_cast<double>(after.count - before.count);
}

void cost(uint32_t n) {
  const corvane::UniqueFd stats(bpf_enable_stats(BPF_STATS_RUN_TIME));
  if (!stats.Valid()) throw std::runtime_error("the kernel keeps no run-time statistics");
  // Room for the inserted flows and what else the host sends meanwhile.
  const uint32_t capacity = n + n / 2;
  // The set the daemon chooses on this kernel.
  auto ctx = corvane::InitCorvaneCtx({.maxFlows = capacity});
  if (!ctx) throw std::runtime_error(ctx.error().message);
  bpf_program* const counting = countingProgram(*ctx);
  const int program = bpf_program__fd(counting);
  corvane::Snapshot snapshot;
  auto ring = corvane::OverflowRing::Open(bpf_map__fd(ctx->Coll.maps().overflow));
  if (!ring) throw std::runtime_error(ring.error().message);
  const int udpSend = bpf_map__fd(ctx->Coll.maps().udp_send_bytes);

  uint32_t next = kFirstAddress;
  const double insert = nsPerCall(program, next, n);
  next += n;
  // Fills the rest of the maps, then empties the ring of what did not fit.
  (void)e2e::SendFlood({.destinations = capacity, .flowsPerSecond = 0, .firstAddress = next},
                       Clock::now());
  next += capacity;
  (void)ring->Consume(snapshot);
  (void)ring->TakeCounted();
  const double overflow = nsPerCall(program, next, n);

  auto start = Clock::now();
  (void)ring->Consume(snapshot);
  const double readRing = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  const uint64_t records = ring->TakeCounted();
  // A table of its own, which grows from nothing as the ring's did.
  corvane::Snapshot fromMap;
  start = Clock::now();
  const auto drained = fromMap.DrainMap(1, udpSend);
  const double drain = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (!drained) throw std::runtime_error(drained.error().message);

  std::printf(
      "probe cost per new flow (%s set, program %s, mean run time per call, %u flows each):\n"
      "  insert into a map with room (baseline) %.0f ns; overflow to the ring %.0f ns: %.2fx\n"
      "daemon cost per flow: drain of the map (baseline, %zu flows) %.0f ns; ring read (%llu "
      "records) %.0f ns: %.2fx\n",
      std::string(corvane::ProbeSetName(ctx->Set)).c_str(), bpf_program__name(counting), n, insert,
      overflow, overflow / insert, *drained, drain / static_cast<double>(*drained),
      static_cast<unsigned long long>(records), readRing / static_cast<double>(records),
      (readRing / static_cast<double>(records)) / (drain / static_cast<double>(*drained)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--cost-flows N] [DESTINATIONS...] (each at most %u)\n",
                 argv[0], kMaxDestinations);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "flood_bench: needs root (the daemon loads eBPF)\n");
    return 1;
  }
  try {
    if (const std::string why = e2e::EnterPrivateHost(); !why.empty()) {
      throw std::runtime_error(why);
    }
    e2e::RouteFloodThroughLoopback();
    std::printf(
        "unpaced floods, default capacity (max_flows 10240), %s set\n",
        std::string(corvane::ProbeSetName(corvane::ResolveProbeChoice(corvane::ProbeChoice::Auto)))
            .c_str());
    for (const uint32_t n : o.destinations) flood(n, o.daemonNice);
    cost(o.costFlows);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "flood_bench: %s\n", e.what());
    return 1;
  }
}
