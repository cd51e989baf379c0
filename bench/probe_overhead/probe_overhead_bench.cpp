// Cost of the probes to the traffic they count, in the guest: a bulk TCP
// stream, a flood of small UDP datagrams (sender and receiver threads) and the
// same datagrams sent and read in lockstep by one thread, between two loopback
// addresses, measured with the daemon's four probes attached and detached, in pairs of
// back-to-back runs whose order alternates so that drifts of the machine fall
// on both sides equally. Prints every pair, the medians and the ratio
// attached/detached per workload (the median of the per-pair ratios).
//
//   probe_overhead_bench [--pairs N] [--seconds S] [--payload BYTES]
//   (defaults: 20 pairs per workload, 1 s per run, 64-byte UDP payloads)
//
// Runs as root on a kernel with kprobes (scripts/bench-probe-overhead.sh boots
// the test guest for it).
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/probe/context.h"
#include "loopback.h"

namespace {

using namespace std::chrono_literals;
namespace bench = corvane::bench;

constexpr const char* kFrom = "127.0.0.2";
constexpr const char* kTo = "127.0.0.3";

struct Options {
  int pairs = 20;
  int seconds = 1;
  int payload = 64;
};

std::optional<int> positive(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    int* target = flag == "--pairs"     ? &o.pairs
                  : flag == "--seconds" ? &o.seconds
                  : flag == "--payload" ? &o.payload
                                        : nullptr;
    if (target == nullptr || i + 1 >= argc) return std::nullopt;
    const auto value = positive(argv[++i]);
    if (!value) return std::nullopt;
    *target = *value;
  }
  return o;
}

// How the kernel placed the probes ([OPTIMIZED] jumps, [FTRACE] hooks or plain
// breakpoints) decides much of their cost, so the first attached run shows it.
void printKprobeKinds() {
  std::ifstream list("/sys/kernel/debug/kprobes/list");
  std::string line;
  while (std::getline(list, line)) std::printf("  kprobe: %s\n", line.c_str());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One workload's runs, detached and attached, in the order of their pairs.
struct Series {
  std::vector<double> detached, attached;

  // The median of the per-pair ratios: each pair ran back to back, so a change
  // of the machine's speed between pairs cancels out of its ratio.
  double PairedRatio() const { return median(Ratios()); }

  // The per-pair ratios attached/detached, ascending.
  std::vector<double> Ratios() const {
    std::vector<double> ratios;
    for (size_t i = 0; i < detached.size(); ++i) ratios.push_back(attached[i] / detached[i]);
    std::sort(ratios.begin(), ratios.end());
    return ratios;
  }
};

// The probes loaded once; each attached run attaches them and detaches them
// again, so that a pair's two runs are only milliseconds apart.
class Probes {
 public:
  Probes() : ctx_(corvane::InitCorvaneCtx({.attach = false})) {}
  ~Probes() { corvane::ExitCorvaneCtx(ctx_); }
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;

  template <typename Run>
  void Attached(Run&& run) {
    ctx_.Tracker = corvane::tupleflow::KprobeAttach(ctx_.Coll);
    if (ctx_.Tracker.links().size() != corvane::tupleflow::kAttachRows.size()) {
      throw std::runtime_error("the kernel lacks some of the probed functions");
    }
    run();
    ctx_.Tracker.Detach();
  }

 private:
  corvane::CorvaneCtx ctx_;
};

struct Figure {
  const char* label;
  const char* unit;
};

// `pairs` pairs of runs of `one`, which returns one value per figure, the order
// inside a pair alternating: detached first in even pairs, attached first in odd ones.
template <typename One>
std::vector<Series> alternate(Probes& probes, int pairs, const std::vector<Figure>& figures,
                              One&& one) {
  std::vector<Series> series(figures.size());
  for (int pair = 0; pair < pairs; ++pair) {
    const bool attachedFirst = pair % 2 == 1;
    std::vector<double> d, a;
    for (int half = 0; half < 2; ++half) {
      if ((half == 0) == attachedFirst) {
        probes.Attached([&] { a = one(); });
      } else {
        d = one();
      }
    }
    for (size_t f = 0; f < figures.size(); ++f) {
      series[f].detached.push_back(d[f]);
      series[f].attached.push_back(a[f]);
      std::printf(
          "%-22s pair %2d (%s first): detached %10.1f %-6s attached %10.1f %-6s ratio %.3f\n",
          figures[f].label, pair + 1, attachedFirst ? "attached" : "detached", d[f],
          figures[f].unit, a[f], figures[f].unit, a[f] / d[f]);
    }
    std::fflush(stdout);
  }
  return series;
}

void summary(const Figure& figure, const Series& s) {
  const double ratio = s.PairedRatio();
  // The middle half of the per-pair ratios shows how far one pair can be trusted.
  const auto ratios = s.Ratios();
  const size_t n = ratios.size();
  std::printf(
      "%-22s median detached %10.1f %-6s median attached %10.1f %-6s ratio %.3f (%+.1f%%), "
      "middle half of the pairs %.3f..%.3f\n",
      figure.label, median(s.detached), figure.unit, median(s.attached), figure.unit, ratio,
      (ratio - 1) * 100, ratios[n / 4], ratios[(3 * n) / 4 - (n >= 4 ? 1 : 0)]);
}

int run(const Options& o) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "probe_overhead_bench: needs root (loads eBPF programs)\n");
    return 1;
  }
  std::printf(
      "probe overhead: %d pairs per workload, %d s per run, TCP in 64 KiB writes, UDP %d-byte "
      "payloads, %s -> %s\n",
      o.pairs, o.seconds, o.payload, kFrom, kTo);
  std::printf(
      "Absolute figures depend on the machine (in the test guest: software emulation, 2 vCPUs) "
      "and mean nothing alone; compare only the ratios of one run.\n\n");

  const auto duration = std::chrono::seconds(o.seconds);
  const auto payload = static_cast<size_t>(o.payload);
  Probes probes;
  probes.Attached(printKprobeKinds);
  // A warm-up so that the first measured run does not pay for cold caches and
  // the first allocations of socket buffers.
  (void)bench::TcpStream(kFrom, kTo, 500ms);
  (void)bench::UdpFlood(kFrom, kTo, 500ms, payload);

  const std::vector<Figure> tcpFigures{{"TCP stream", "MiB/s"}};
  const auto tcp = alternate(probes, o.pairs, tcpFigures, [&] {
    return std::vector{bench::TcpStream(kFrom, kTo, duration).BytesPerSecond() / (1024.0 * 1024.0)};
  });
  const std::vector<Figure> udpFigures{{"UDP datagrams sent", "/s"},
                                       {"UDP datagrams received", "/s"}};
  const auto udp = alternate(probes, o.pairs, udpFigures, [&] {
    const auto r = bench::UdpFlood(kFrom, kTo, duration, payload);
    return std::vector{r.SentPerSecond(), r.ReceivedPerSecond()};
  });
  const std::vector<Figure> lockstepFigures{{"UDP lockstep", "/s"}};
  const auto lockstep = alternate(probes, o.pairs, lockstepFigures, [&] {
    return std::vector{bench::UdpLockstep(kFrom, kTo, duration, payload).ReceivedPerSecond()};
  });

  std::printf("\nmedians of %d pairs (ratio: median of the per-pair ratios attached/detached):\n",
              o.pairs);
  summary(tcpFigures[0], tcp[0]);
  for (size_t f = 0; f < udpFigures.size(); ++f) summary(udpFigures[f], udp[f]);
  summary(lockstepFigures[0], lockstep[0]);
  const double tcpLoss = 1 - tcp[0].PairedRatio();
  std::printf("TCP stream loss with the probes attached: %.1f%% (goal: under 5%%)\n",
              tcpLoss * 100);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--pairs N] [--seconds S] [--payload BYTES]\n", argv[0]);
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe_overhead_bench: %s\n", e.what());
    return 1;
  }
}
