// One collection cycle (snapshot of four full counter maps, aggregation with
// real location lookups and the exceptional-flow ranking and log, report
// encoding) against a raw bpf_map_lookup_batch read of the same four maps, at
// several map sizes, in the same run. Prints cycle/raw per size and how the
// cycle grows from one size to the next.
//
// Two sets of maps per size: "distinct", where every flow of every map has its
// own remote address, and "mirrored", where the receive maps hold the flows of
// the send maps (as real traffic does), so each remote address appears twice.
//
//   sudo build/bench/cycle/cycle_bench [FLOWS...]   (default 10240 100000 1000000)
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/local_isp.h"
#include "common/locate/locate.h"
#include "corvane/aggregate/aggregate.h"
#include "corvane/aggregate/exceptional_flows.h"
#include "corvane/collect/snapshot.h"
#include "corvane/report/aggregate_report.h"
#include "tupleflow_contract.h"

namespace {

using namespace corvane;

constexpr int kRandomNetworks = 3000;

bool run(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

// Two encrypted databases of random networks, made by the fixture generator.
std::optional<locate::Databases> buildDatabases(const std::filesystem::path& dir) {
  const std::string gen = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/make_mmdb.pl";
  std::ofstream(dir / "mmdb.key") << "0123456789abcdefghijABCDEFGHIJ-_\niv.0123456789xyz\n";
  std::ofstream(dir / "empty.json") << R"({"networks": []})";
  for (int v : {4, 6}) {
    const std::string base = (dir / ("ipv" + std::to_string(v))).string();
    if (!run("perl '" + gen + "' --input '" + (dir / "empty.json").string() + "' --output '" +
             base + ".mmdb' --ip-version " + std::to_string(v) + " --random-networks " +
             std::to_string(kRandomNetworks) + " --seed " + std::to_string(v) + " --key-file '" +
             (dir / "mmdb.key").string() + "' --encrypted '" + base + ".enc'")) {
      return std::nullopt;
    }
  }
  auto opened = locate::Init((dir / "ipv4.enc").string(), (dir / "ipv6.enc").string(),
                             (dir / "mmdb.key").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*opened);
}

// A flow key with a random remote address, one in four IPv6; `i` numbers the
// local address, which keeps every key of a map distinct.
netflow_key_t randomKey(std::mt19937_64& rng, uint32_t i) {
  netflow_key_t key{};
  const uint64_t r = rng();
  if (i % 4 == 3) {
    key.family = 10;
    const uint8_t local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(key.sip6, local, 16);
    std::memcpy(key.sip6 + 12, &i, 4);
    for (size_t b = 0; b < 16; b += 8) {
      const uint64_t part = rng();
      std::memcpy(key.dip6 + b, &part, 8);
    }
    key.dip6[0] = 0x20;  // global unicast
  } else {
    key.family = 2;
    const uint8_t local[4] = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    std::memcpy(key.sip, local, 4);
    std::memcpy(key.dip, &r, 4);
    key.dip[0] = uint8_t(1 + key.dip[0] % 223);
  }
  return key;
}

class MapSet {
 public:
  MapSet() = default;
  MapSet(const MapSet&) = delete;
  MapSet& operator=(const MapSet&) = delete;
  ~MapSet() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Four full maps of `flows` entries. With `mirrored`, maps 2 and 3 get the
  // keys of maps 0 and 1.
  bool fill(uint32_t flows, bool mirrored, uint64_t seed) {
    const size_t cpus = static_cast<size_t>(libbpf_num_possible_cpus());
    std::mt19937_64 rng(seed);
    std::array<std::vector<netflow_key_t>, 2> sendKeys;
    std::vector<netflow_key_t> keys(flows);
    std::vector<uint64_t> values(cpus * flows);
    for (size_t m = 0; m < 4; ++m) {
      fds[m] =
          bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, kCounterMapNames[m], 112, 8, flows, nullptr);
      if (fds[m] < 0) return false;
      for (uint32_t i = 0; i < flows; ++i) {
        keys[i] = mirrored && m >= 2 ? sendKeys[m - 2][i] : randomKey(rng, i);
      }
      if (m < 2) sendKeys[m] = keys;
      for (auto& v : values) v = rng() % 100000;
      uint32_t count = flows;
      if (bpf_map_update_batch(fds[m], keys.data(), values.data(), &count, nullptr) != 0 ||
          count != flows) {
        return false;
      }
    }
    return true;
  }
  std::array<int, 4> fds{-1, -1, -1, -1};
};

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The baseline: the four maps read with batch lookups into reused buffers, as
// many entries at a time as the snapshot asks for.
class RawReader {
 public:
  explicit RawReader(uint32_t flows)
      : batch_(std::min(flows, kReadBatchEntries)),
        keys_(112 * size_t{batch_}),
        values_(8 * size_t(libbpf_num_possible_cpus()) * batch_) {}
  uint64_t read(const std::array<int, 4>& fds) {
    uint64_t n = 0;
    for (int fd : fds) {
      uint32_t in = 0, out = 0;
      bool first = true;
      while (true) {
        uint32_t count = batch_;
        const int rc = bpf_map_lookup_batch(fd, first ? nullptr : &in, &out, keys_.data(),
                                            values_.data(), &count, nullptr);
        n += count;
        if (rc != 0) break;
        in = out;
        first = false;
      }
    }
    return n;
  }

 private:
  uint32_t batch_;
  std::vector<uint8_t> keys_, values_;
};

struct Phases {
  double snapshot = 0, aggregate = 0, report = 0;
  double total() const { return snapshot + aggregate + report; }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  double raw = 0, cycle = 0;
  Phases phases;
  size_t rows = 0;
};

// Raw reads and cycles alternate, so that both see the same machine load.
Result measure(const MapSet& maps, const locate::Databases& databases, uint32_t flows,
               const std::string& identity, const std::string& log) {
  const int rounds = flows >= 1000000 ? 5 : flows >= 100000 ? 9 : 31;
  RawReader raw(flows);
  Snapshot snapshot;
  Aggregator aggregator;
  exceptflow::ExceptionalFlowLog exceptional(log);
  std::vector<double> raws, cycles;
  std::vector<Phases> phases;
  Result r;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    double t = threadCpuMs();
    if (raw.read(maps.fds) != 4ull * flows) std::fprintf(stdout, "raw read came up short\n");
    const double rawMs = threadCpuMs() - t;

    Phases p;
    t = threadCpuMs();
    snapshot.Clear();
    ReadSnapshot(snapshot, maps.fds);
    p.snapshot = threadCpuMs() - t;
    t = threadCpuMs();
    // The identity is read each period, as the daemon's cycle reads it.
    const bool withIdentity = exceptional.Begin(exceptflow::GetLocalIspInfo(identity));
    const AggregatedData table =
        aggregator.Aggregate(snapshot, databases, withIdentity ? &exceptional : nullptr);
    p.aggregate = threadCpuMs() - t;
    t = threadCpuMs();
    const std::string body = EncodeReport("SN0123456789", std::time(nullptr), table);
    p.report = threadCpuMs() - t;
    if (snapshot.Flows() != 4ull * flows) std::fprintf(stdout, "snapshot came up short\n");
    r.rows = table.size();
    std::filesystem::remove(log);  // one section per cycle otherwise
    if (round < 0) continue;
    raws.push_back(rawMs);
    cycles.push_back(p.total());
    phases.push_back(p);
  }
  r.raw = median(raws);
  r.cycle = median(cycles);
  std::sort(phases.begin(), phases.end(),
            [](const Phases& a, const Phases& b) { return a.total() < b.total(); });
  r.phases = phases[phases.size() / 2];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::stoul(argv[i])));
  if (sizes.empty()) sizes = {10240, 100000, 1000000};

  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root for kernel maps\n");
    return 1;
  }
  char tmpl[] = "/tmp/corvane-cycle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string identity = (dir / "local_isp.json").string();
  const std::string log = (dir / "exceptional_flow.log").string();
  std::ofstream(identity) << R"({"country": 1, "prov": 1, "isp": 1})";
  const std::optional<locate::Databases> databases = buildDatabases(dir);
  if (!databases) {
    std::fprintf(stderr, "fixture generator failed\n");
    return 1;
  }
  // The daemon's own log lines of each cycle go to standard error; keep the
  // table readable by sending them away.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;

  std::printf("CPU time per cycle, median of the rounds; raw = batch read of the same maps\n");
  std::printf("%-9s %9s %9s %9s %9s %9s %9s %7s %9s %7s\n", "set", "flows/map", "raw ms",
              "cycle ms", "snap ms", "aggr ms", "report ms", "ratio", "ns/flow", "growth");
  int status = 0;
  for (const bool mirrored : {false, true}) {
    double previousCycle = 0;
    uint32_t previousFlows = 0;
    for (const uint32_t flows : sizes) {
      MapSet maps;
      if (!maps.fill(flows, mirrored, 42 + flows)) {
        std::printf("filling maps of %u flows failed: %s\n", flows, std::strerror(errno));
        status = 1;
        continue;
      }
      const Result r = measure(maps, *databases, flows, identity, log);
      const double ratio = r.cycle / r.raw;
      // Growth of the cycle against growth of the flows: 1.00 is linear.
      const double growth =
          previousFlows == 0 ? 0
                             : (r.cycle / previousCycle) / (double(flows) / double(previousFlows));
      std::printf("%-9s %9u %9.2f %9.2f %9.2f %9.2f %9.2f %7.2f %9.1f %7s\n",
                  mirrored ? "mirrored" : "distinct", flows, r.raw, r.cycle, r.phases.snapshot,
                  r.phases.aggregate, r.phases.report, ratio, r.cycle * 1e6 / (4.0 * flows),
                  growth == 0 ? "-" : std::to_string(growth).substr(0, 4).c_str());
      std::fflush(stdout);
      previousCycle = r.cycle;
      previousFlows = flows;
    }
  }
  std::printf("goal: ratio <= 1.5 at every size, growth near 1.00\n");
  std::filesystem::remove_all(dir);
  return status;
}
