// One collection cycle (snapshot of four full counter maps, aggregation with
// real location lookups, report encoding) against a raw bpf_map_lookup_batch
// read of the same four maps, in the same run. Prints cycle/raw as a ratio.
//
// Two sets of maps: "distinct", where every flow of every map has its own
// remote address, and "mirrored", where the receive maps hold the flows of the
// send maps (as real traffic does: a connection both sends and receives), so
// each remote address appears twice.
//
//   sudo build/bench/cycle/cycle_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/locate/locate.h"
#include "corvane/aggregate.h"
#include "corvane/aggregate_report.h"
#include "corvane/snapshot.h"
#include "corvane/netflow_key.h"

namespace {

using namespace corvane;

constexpr uint32_t kFlows = 10240;
constexpr int kRandomNetworks = 3000;

struct Setup {
  std::filesystem::path dir;
  std::array<int, 4> fds{-1, -1, -1, -1};          // distinct
  std::array<int, 4> mirroredFds{-1, -1, -1, -1};  // receive maps = send maps' keys
  std::string identity, log;
  bool ok = false;
  std::string why;
};

Setup* setup = nullptr;

bool run(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

// Two encrypted databases of random networks, made by the fixture generator.
bool buildDatabases(const std::filesystem::path& dir) {
  const std::string gen = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/make_mmdb.pl";
  std::ofstream(dir / "mmdb.key") << "0123456789abcdefghijABCDEFGHIJ-_\niv.0123456789xyz\n";
  std::ofstream(dir / "empty.json") << R"({"networks": []})";
  for (int v : {4, 6}) {
    const std::string base = (dir / ("ipv" + std::to_string(v))).string();
    if (!run("perl '" + gen + "' --input '" + (dir / "empty.json").string() + "' --output '" +
             base + ".mmdb' --ip-version " + std::to_string(v) + " --random-networks " +
             std::to_string(kRandomNetworks) + " --seed " + std::to_string(v) + " --key-file '" +
             (dir / "mmdb.key").string() + "' --encrypted '" + base + ".enc'")) {
      return false;
    }
  }
  locate::Init((dir / "ipv4.enc").string(), (dir / "ipv6.enc").string(),
               (dir / "mmdb.key").string());
  return true;
}

// A flow key with a random remote address, one in four IPv6; `i` numbers the
// local address.
netflow_key_t randomKey(std::mt19937_64& rng, uint32_t i) {
  netflow_key_t key{};
  const uint64_t r = rng();
  if (i % 4 == 3) {
    key.family = 10;
    const uint8_t local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(key.sip6, local, 16);
    for (size_t b = 0; b < 16; b += 8) {
      const uint64_t part = rng();
      std::memcpy(key.dip6 + b, &part, 8);
    }
    key.dip6[0] = 0x20;  // global unicast
  } else {
    key.family = 2;
    const uint8_t local[4] = {10, 0, uint8_t(i >> 8), uint8_t(i)};
    std::memcpy(key.sip, local, 4);
    std::memcpy(key.dip, &r, 4);
    key.dip[0] = uint8_t(1 + key.dip[0] % 223);
  }
  return key;
}

// Four full maps. With `mirrored`, maps 2 and 3 (received bytes) get the keys
// of maps 0 and 1 (sent bytes); otherwise every key has its own remote address.
bool fillMaps(std::array<int, 4>& fds, bool mirrored, uint64_t seed) {
  const size_t cpus = static_cast<size_t>(libbpf_num_possible_cpus());
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> values(cpus);
  std::array<std::vector<netflow_key_t>, 2> sendKeys;
  for (size_t m = 0; m < 4; ++m) {
    fds[m] = bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, kCounterMapNames[m], 112, 8, kFlows, nullptr);
    if (fds[m] < 0) return false;
    for (uint32_t i = 0; i < kFlows; ++i) {
      const netflow_key_t key = mirrored && m >= 2 ? sendKeys[m - 2][i] : randomKey(rng, i);
      if (m < 2) sendKeys[m].push_back(key);
      for (auto& v : values) v = rng() % 100000;
      if (bpf_map_update_elem(fds[m], &key, values.data(), BPF_NOEXIST) != 0) return false;
    }
  }
  return true;
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The baseline: the four maps read with batch lookups into reused buffers.
void BM_RawBatchRead(benchmark::State& state, bool mirrored) {
  if (!setup->ok) return state.SkipWithError(setup->why.c_str());
  const auto& fds = mirrored ? setup->mirroredFds : setup->fds;
  const size_t cpus = static_cast<size_t>(libbpf_num_possible_cpus());
  std::vector<uint8_t> keys(112 * kFlows), values(8 * cpus * kFlows);
  uint64_t read = 0;
  for (auto _ : state) {
    for (int fd : fds) {
      uint32_t in = 0, out = 0;
      bool first = true;
      while (true) {
        uint32_t count = kFlows;
        const int rc = bpf_map_lookup_batch(fd, first ? nullptr : &in, &out, keys.data(),
                                            values.data(), &count, nullptr);
        read += count;
        if (rc != 0) break;
        in = out;
        first = false;
      }
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.counters["flows"] = double(read) / double(state.iterations());
}

// The daemon's cycle up to the post: snapshot, aggregation, report body.
// Not inlined, so that a profiler can collect exactly this function.
[[gnu::noinline]] void BM_Cycle(benchmark::State& state, bool mirrored) {
  if (!setup->ok) return state.SkipWithError(setup->why.c_str());
  const auto& fds = mirrored ? setup->mirroredFds : setup->fds;
  size_t rows = 0, bytes = 0;
  // CPU time of each phase, summed over the iterations.
  std::array<double, 4> phase{};
  for (auto _ : state) {
    double mark = threadCpuMs();
    auto lap = [&](size_t i) {
      const double now = threadCpuMs();
      phase[i] += now - mark;
      mark = now;
    };
    {
      auto previous = emptyMapDataList();
      auto current = getCurrentMapData(fds, previous);
      lap(0);
      auto table = calcDataIncrement(emptyMapDataList(), current, setup->identity, setup->log);
      lap(1);
      const std::string body = EncodeReport("SN0123456789", std::time(nullptr), table);
      lap(2);
      rows = table.size();
      bytes = body.size();
      benchmark::DoNotOptimize(body.data());
    }
    lap(3);  // the cycle's tables are dropped here, as at the end of the daemon's cycle
  }
  state.counters["rows"] = double(rows);
  state.counters["body_bytes"] = double(bytes);
  const double n = double(state.iterations());
  state.counters["snapshot_ms"] = phase[0] / n;
  state.counters["aggregate_ms"] = phase[1] / n;
  state.counters["report_ms"] = phase[2] / n;
  state.counters["drop_ms"] = phase[3] / n;
  // The exceptional-flow log grows by one section per cycle.
  std::filesystem::remove(setup->log);
}

BENCHMARK_CAPTURE(BM_RawBatchRead, distinct, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cycle, distinct, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBatchRead, mirrored, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cycle, mirrored, true)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's mean real time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> realTime, cpuTime;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        realTime[r.benchmark_name()] = r.GetAdjustedRealTime();
        cpuTime[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  char tmpl[] = "/tmp/corvane-cycle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  s.dir = tmpl;
  s.identity = (s.dir / "local_isp.json").string();
  s.log = (s.dir / "exceptional_flow.log").string();
  std::ofstream(s.identity) << R"({"country": 1, "prov": 1, "isp": 1})";
  if (geteuid() != 0) {
    s.why = "needs root for kernel maps";
  } else if (!buildDatabases(s.dir)) {
    s.why = "fixture generator failed";
  } else if (!fillMaps(s.fds, false, 42) || !fillMaps(s.mirroredFds, true, 43)) {
    s.why = std::string("filling the kernel maps failed: ") + std::strerror(errno);
  } else {
    s.ok = true;
  }
  setup = &s;

  // The daemon's own log lines of each cycle go to standard error; keep the
  // benchmark table readable by sending them away.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* set : {"distinct", "mirrored"}) {
    const std::string rawName = std::string("BM_RawBatchRead/") + set;
    const std::string cycleName = std::string("BM_Cycle/") + set;
    const auto raw = reporter.realTime.find(rawName);
    const auto cycle = reporter.realTime.find(cycleName);
    if (raw != reporter.realTime.end() && cycle != reporter.realTime.end() && raw->second > 0) {
      // On a shared machine the wall-clock figure also carries waiting for a CPU;
      // the CPU-time figure is the steadier one.
      std::printf("%s: cycle / raw batch read = %.2f wall-clock, %.2f CPU time (goal <= 3)\n", set,
                  cycle->second / raw->second,
                  reporter.cpuTime.at(cycleName) / reporter.cpuTime.at(rawName));
    }
  }
  for (const auto* fds : {&s.fds, &s.mirroredFds}) {
    for (int fd : *fds) {
      if (fd >= 0) close(fd);
    }
  }
  std::filesystem::remove_all(s.dir);
  return s.ok ? 0 : 1;
}
