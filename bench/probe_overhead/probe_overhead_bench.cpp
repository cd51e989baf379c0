// Cost of the probes to the traffic they count, in the guest: a bulk TCP
// stream and a flood of small UDP datagrams between two loopback addresses,
// measured with the daemon's four probes attached and detached, in pairs whose
// order alternates so that drifts of the machine fall on both sides equally.
// Prints every run, the medians and the ratio attached/detached per workload.
//
//   probe_overhead_bench [--pairs N] [--seconds S] [--payload BYTES]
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/corvane.h"
#include "loopback.h"

namespace {

using namespace std::chrono_literals;
namespace bench = corvane::bench;

constexpr const char* kFrom = "127.0.0.2";
constexpr const char* kTo = "127.0.0.3";

struct Options {
  int pairs = 5;
  int seconds = 2;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Samples {
  std::vector<double> tcp;     // MiB/s
  std::vector<double> udpOut;  // datagrams sent per second
  std::vector<double> udpIn;   // datagrams received per second
};

void measure(const Options& o, bool attached, int pair, Samples& into) {
  const auto duration = std::chrono::seconds(o.seconds);
  const auto tcp = bench::TcpStream(kFrom, kTo, duration);
  const auto udp = bench::UdpFlood(kFrom, kTo, duration, static_cast<size_t>(o.payload));
  const double mib = tcp.BytesPerSecond() / (1024.0 * 1024.0);
  into.tcp.push_back(mib);
  into.udpOut.push_back(udp.SentPerSecond());
  into.udpIn.push_back(udp.ReceivedPerSecond());
  std::printf("pair %d  %-8s  tcp %9.1f MiB/s   udp sent %10.0f/s  received %10.0f/s\n", pair + 1,
              attached ? "attached" : "detached", mib, udp.SentPerSecond(),
              udp.ReceivedPerSecond());
  std::fflush(stdout);
}

void summary(const char* what, const char* unit, const std::vector<double>& detached,
             const std::vector<double>& attached) {
  const double d = median(detached);
  const double a = median(attached);
  const double ratio = d > 0 ? a / d : 0.0;
  std::printf("%-22s detached %10.1f %-6s attached %10.1f %-6s ratio %.3f (%+.1f%%)\n", what, d,
              unit, a, unit, ratio, (ratio - 1) * 100);
}

int run(const Options& o) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "probe_overhead_bench: needs root (loads eBPF programs)\n");
    return 1;
  }
  std::printf(
      "probe overhead: %d pairs, %d s per workload, TCP in 64 KiB writes, UDP %d-byte payloads, "
      "%s -> %s\n",
      o.pairs, o.seconds, o.payload, kFrom, kTo);
  std::printf(
      "Absolute figures depend on the machine (in the test guest: software emulation, 2 vCPUs) "
      "and mean nothing alone; compare only the ratios of one run.\n\n");

  Samples detached, attached;
  // A short warm-up so that the first measured run does not pay for cold caches
  // and the first allocations of socket buffers.
  (void)bench::TcpStream(kFrom, kTo, 500ms);
  (void)bench::UdpFlood(kFrom, kTo, 500ms, static_cast<size_t>(o.payload));

  for (int pair = 0; pair < o.pairs; ++pair) {
    const bool attachedFirst = pair % 2 == 1;
    for (int half = 0; half < 2; ++half) {
      const bool withProbes = (half == 0) == attachedFirst;
      if (withProbes) {
        corvane::CorvaneCtx ctx = corvane::InitCorvaneCtx();
        measure(o, true, pair, attached);
        corvane::ExitCorvaneCtx(ctx);
      } else {
        measure(o, false, pair, detached);
      }
    }
  }

  std::printf("\nmedians of %d runs each:\n", o.pairs);
  summary("TCP stream", "MiB/s", detached.tcp, attached.tcp);
  summary("UDP datagrams sent", "/s", detached.udpOut, attached.udpOut);
  summary("UDP datagrams received", "/s", detached.udpIn, attached.udpIn);
  const double tcpLoss = 1 - median(attached.tcp) / median(detached.tcp);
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
