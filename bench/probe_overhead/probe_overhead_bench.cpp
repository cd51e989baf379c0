// Cost of the probes to the traffic they count: a bulk TCP stream, a flood of
// small UDP datagrams (sender and receiver threads) and the same datagrams
// sent and read in lockstep by one thread, between two loopback addresses,
// measured with the daemon's probes attached and detached, in pairs of
// back-to-back runs whose order alternates so that drifts of the machine fall
// on both sides equally. Prints every pair, the medians and the ratio
// attached/detached per workload (the median of the per-pair ratios).
//
// With the tracepoint set it then sets each of its programs, alone on its
// hook, against a program that does nothing on the same hook: the time per
// event of a workload that hits the hook (the lockstep datagram, IPv6 for
// ip6_output, or the TCP stream for the TCP send and receive calls), and the
// programs' own run time per call as the kernel's statistics measure it.
// --per-program does only that, for each set chosen (--probes both: the
// kprobe set against an empty kprobe on each function, then the tracepoint
// set, on the same traffic).
//
//   probe_overhead_bench [--probes kprobe|tracepoint|both] [--per-program] [--pairs N]
//                        [--seconds S] [--payload BYTES]
//   (defaults: the kprobe set, 20 pairs per workload, 1 s per run, 64-byte UDP payloads)
//
// Runs as root: the kprobe set on a kernel with kprobes
// (scripts/bench-probe-overhead.sh boots the test guest for it), the
// tracepoint set natively (scripts/bench-probe-overhead.sh --native). The
// kprobe set's IPv6 workload needs 2001:db8::1 and 2001:db8::2, which the test
// guest carries.
#include <bpf/bpf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/collect/context.h"
#include "loopback.h"
#include "testkit/bpf_object.h"
#include "whole_number.h"

namespace {

using namespace std::chrono_literals;
namespace bench = corvane::bench;

constexpr const char* kFrom = "127.0.0.2";
constexpr const char* kTo = "127.0.0.3";
constexpr const char* kFrom6 = "2001:db8::1";
constexpr const char* kTo6 = "2001:db8::2";

struct Options {
  std::vector<corvane::ProbeSet> sets{corvane::ProbeSet::Kprobe};
  bool perProgramOnly = false;
  int pairs = 20;
  int seconds = 1;
  int payload = 64;
};

std::optional<int> positive(std::string_view text) {
  const auto value = bench::WholeNumber(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--probes" && i + 1 < argc) {
      const std::string_view set = argv[++i];
      if (set == "kprobe") {
        o.sets = {corvane::ProbeSet::Kprobe};
      } else if (set == "tracepoint") {
        o.sets = {corvane::ProbeSet::Tracepoint};
      } else if (set == "both") {
        o.sets = {corvane::ProbeSet::Kprobe, corvane::ProbeSet::Tracepoint};
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (flag == "--per-program") {
      o.perProgramOnly = true;
      continue;
    }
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

// What a measured run has attached for its duration: the daemon's probes, one
// program of them, or an empty program; attached and detached around each run
// so that a pair's two runs are only milliseconds apart.
struct Condition {
  std::function<void()> attach = [] {};
  std::function<void()> detach = [] {};
};

// The daemon's probes of one set, loaded once.
class Probes {
 public:
  explicit Probes(corvane::ProbeSet set)
      : set_(set),
        ctx_(load({.probes = set == corvane::ProbeSet::Kprobe ? corvane::ProbeChoice::Kprobe
                                                              : corvane::ProbeChoice::Tracepoint,
                   .attach = false})) {}
  ~Probes() { corvane::ExitCorvaneCtx(ctx_); }
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;

  // All the set's probes.
  Condition All() {
    return {[this] {
              if (set_ == corvane::ProbeSet::Kprobe) {
                namespace tf = corvane::tupleflow;
                auto tracker =
                    tf::AttachKprobes(ctx_.Coll, tf::PresentKprobeRows(tf::kAttachRows, nullptr));
                if (!tracker) throw std::runtime_error(tracker.error().message);
                ctx_.Tracker = std::move(*tracker);
                if (ctx_.Tracker.links().size() != corvane::tupleflow::kAttachRows.size()) {
                  throw std::runtime_error("the kernel lacks some of the probed functions");
                }
                return;
              }
              for (const auto& row : corvane::kTracepointRows) attach(row);
            },
            [this] { ctx_.Tracker.Detach(); }};
  }

  // One program of the tracepoint set, alone.
  Condition One(const corvane::TracepointRow& row) {
    return {[this, &row] { attach(row); }, [this] { ctx_.Tracker.Detach(); }};
  }

  // One kprobe of the kprobe set, alone.
  Condition One(const corvane::tupleflow::AttachRow& row) {
    return {[this, &row] {
              auto tracker = corvane::tupleflow::AttachKprobes(ctx_.Coll, {&row, 1});
              if (!tracker) throw std::runtime_error(tracker.error().message);
              ctx_.Tracker = std::move(*tracker);
            },
            [this] { ctx_.Tracker.Detach(); }};
  }

  bpf_program* Program(corvane::TupleflowProgram program) const {
    return ctx_.Coll.program(program);
  }

 private:
  static corvane::CorvaneCtx load(const corvane::ProbeOptions& options) {
    auto ctx = corvane::InitCorvaneCtx(options);
    if (!ctx) throw std::runtime_error(ctx.error().message);
    return std::move(*ctx);
  }

  void attach(const corvane::TracepointRow& row) {
    auto link = corvane::tupleflow::AttachTracepoint(ctx_.Coll.program(row.btf), row.name);
    if (!link) throw std::runtime_error(link.error().message);
    ctx_.Tracker.Append(std::move(*link));
  }

  corvane::ProbeSet set_;
  corvane::CorvaneCtx ctx_;
};

// The programs that do nothing: one per hook of the tracepoint set, one
// kprobe and one return probe for any function. The kprobes load only where
// they are wanted (a kernel without kprobe support may refuse them), a
// tracepoint program only where the kernel has its tracepoint.
class EmptyPrograms {
 public:
  EmptyPrograms(bool kprobes, const btf* kernelBtf) {
    std::ifstream in(EMPTY_BPF_OBJECT, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    if (raw.empty()) throw std::runtime_error(std::string("cannot read ") + EMPTY_BPF_OBJECT);
    bytes_.resize(raw.size());
    std::memcpy(bytes_.data(), raw.data(), raw.size());
    auto opener = [this, kprobes,
                   kernelBtf]() -> corvane::Expected<corvane::testkit::BpfObjectPtr> {
      auto object = corvane::testkit::OpenBpfObject(bytes_, "empty");
      if (!object) return object;
      bpf_program* program = nullptr;
      bpf_object__for_each_program(program, object->get()) {
        if (bpf_program__type(program) == BPF_PROG_TYPE_KPROBE) {
          bpf_program__set_autoload(program, kprobes);
          continue;
        }
        const std::string_view tracepoint =
            std::string_view(bpf_program__name(program)).substr(std::strlen("empty_"));
        bpf_program__set_autoload(program, corvane::KernelHasTracepoint(tracepoint, kernelBtf));
      }
      return object;
    };
    auto spec = opener();
    if (!spec) throw std::runtime_error(spec.error().message);
    auto loaded = corvane::testkit::LoadCollection(std::move(*spec), opener);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    object_ = std::move(*loaded);
  }

  bpf_program* Program(const std::string& name) const {
    bpf_program* program = bpf_object__find_program_by_name(object_.get(), name.c_str());
    if (program == nullptr) throw std::runtime_error("no program " + name);
    return program;
  }
  bpf_program* Program(const corvane::TracepointRow& row) const {
    return Program("empty_" + std::string(row.name));
  }
  bpf_program* Program(const corvane::tupleflow::AttachRow& row) const {
    return Program(row.atReturn ? "empty_kretprobe" : "empty_kprobe");
  }

  Condition One(const corvane::TracepointRow& row) {
    return {[this, &row] {
              auto link = corvane::tupleflow::AttachTracepoint(Program(row), row.name);
              if (!link) throw std::runtime_error(link.error().message);
              link_ = std::move(*link);
            },
            [this] { link_.reset(); }};
  }

  Condition One(const corvane::tupleflow::AttachRow& row) {
    return {
        [this, &row] {
          const std::string function(row.function);
          LIBBPF_OPTS(bpf_kprobe_opts, opts, .retprobe = row.atReturn);
          bpf_link* link = bpf_program__attach_kprobe_opts(Program(row), function.c_str(), &opts);
          if (link == nullptr) {
            throw std::runtime_error("empty kprobe on " + function + ": " + std::strerror(errno));
          }
          link_.reset(link);
        },
        [this] { link_.reset(); }};
  }

 private:
  std::vector<std::byte> bytes_;
  corvane::testkit::BpfObjectPtr object_;
  corvane::tupleflow::LinkPtr link_;
};

// A program's run time and run count as the kernel's statistics keep them.
struct RunStats {
  uint64_t ns = 0, count = 0;
};
RunStats runStats(int programFd) {
  bpf_prog_info info{};
  uint32_t len = sizeof(info);
  if (bpf_obj_get_info_by_fd(programFd, &info, &len) != 0) return {};
  return {info.run_time_ns, info.run_cnt};
}

struct Figure {
  const char* label;
  const char* unit;
};

// `pairs` pairs of runs of `one`, which returns one value per figure, under
// `base` and under `subject`, the order inside a pair alternating: base first
// in even pairs, subject first in odd ones.
template <typename One>
std::vector<Series> alternate(Condition& base, Condition& subject, int pairs,
                              const std::vector<Figure>& figures, One&& one) {
  std::vector<Series> series(figures.size());
  for (int pair = 0; pair < pairs; ++pair) {
    const bool subjectFirst = pair % 2 == 1;
    std::vector<double> d, a;
    for (int half = 0; half < 2; ++half) {
      Condition& c = (half == 0) == subjectFirst ? subject : base;
      c.attach();
      ((half == 0) == subjectFirst ? a : d) = one();
      c.detach();
    }
    for (size_t f = 0; f < figures.size(); ++f) {
      series[f].detached.push_back(d[f]);
      series[f].attached.push_back(a[f]);
      std::printf(
          "%-22s pair %2d (%s first): detached %10.1f %-6s attached %10.1f %-6s ratio %.3f\n",
          figures[f].label, pair + 1, subjectFirst ? "attached" : "detached", d[f], figures[f].unit,
          a[f], figures[f].unit, a[f] / d[f]);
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

// The traffic that hits a hook.
enum class Traffic { TcpStream, UdpLockstep, UdpLockstep6 };

Traffic trafficFor(std::string_view hook) {
  if (hook == "ip6_output") return Traffic::UdpLockstep6;
  if (hook.starts_with("tcp_")) return Traffic::TcpStream;
  return Traffic::UdpLockstep;
}

// One program of a set alone on its hook, against an empty program there.
struct HookCost {
  std::string set, program, hook;
  double costRatio = 0;  // time per event, ours against empty
  RunStats ours, none;
};

template <typename Row>
HookCost measureHook(Probes& probes, EmptyPrograms& empty, const Row& row, bpf_program* program,
                     std::string hook, const Options& o) {
  const auto duration = std::chrono::seconds(o.seconds);
  const auto payload = static_cast<size_t>(o.payload);
  const Traffic traffic = trafficFor(hook);
  Condition ours = probes.One(row);
  Condition none = empty.One(row);
  const std::vector<Figure> figures{{traffic == Traffic::TcpStream     ? "TCP stream"
                                     : traffic == Traffic::UdpLockstep ? "UDP lockstep"
                                                                       : "UDP lockstep IPv6",
                                     traffic == Traffic::TcpStream ? "MiB/s" : "/s"}};
  const std::string name = bpf_program__name(program);
  std::printf("\n%s on %s: ours (attached) against an empty program (detached)\n", name.c_str(),
              hook.c_str());
  const int oursFd = bpf_program__fd(program);
  const int noneFd = bpf_program__fd(empty.Program(row));
  const RunStats oursBefore = runStats(oursFd), noneBefore = runStats(noneFd);
  const auto series = alternate(none, ours, o.pairs, figures, [&] {
    switch (traffic) {
      case Traffic::TcpStream:
        return std::vector{bench::TcpStream(kFrom, kTo, duration).BytesPerSecond() /
                           (1024.0 * 1024.0)};
      case Traffic::UdpLockstep:
        return std::vector{bench::UdpLockstep(kFrom, kTo, duration, payload).ReceivedPerSecond()};
      case Traffic::UdpLockstep6:
        break;
    }
    return std::vector{bench::UdpLockstep(kFrom6, kTo6, duration, payload).ReceivedPerSecond()};
  });
  const RunStats oursAfter = runStats(oursFd), noneAfter = runStats(noneFd);
  summary(figures[0], series[0]);
  return {"",
          name,
          std::move(hook),
          1 / series[0].PairedRatio(),
          {oursAfter.ns - oursBefore.ns, oursAfter.count - oursBefore.count},
          {noneAfter.ns - noneBefore.ns, noneAfter.count - noneBefore.count}};
}

// Each program of the set alone on its hook, against an empty program on the
// same hook.
// A hook the kernel lacks is left out, as the daemon leaves it out.
std::vector<HookCost> perProgram(corvane::ProbeSet set, Probes& probes, const Options& o) {
  auto kernelBtf = corvane::LoadKernelBtf();
  if (!kernelBtf) throw std::runtime_error(kernelBtf.error().message);
  const btf* types = kernelBtf->types.get();
  EmptyPrograms empty(set == corvane::ProbeSet::Kprobe, types);
  // The kernel keeps run time and count per program while this is open.
  const corvane::UniqueFd stats(bpf_enable_stats(BPF_STATS_RUN_TIME));
  if (!stats) std::printf("(no run-time statistics: %s)\n", std::strerror(errno));

  std::vector<HookCost> results;
  if (set == corvane::ProbeSet::Tracepoint) {
    for (const auto& row : corvane::kTracepointRows) {
      if (!corvane::KernelHasTracepoint(row.name, types)) {
        std::printf("\n(no tracepoint %s in this kernel)\n", std::string(row.name).c_str());
        continue;
      }
      results.push_back(
          measureHook(probes, empty, row, probes.Program(row.btf), std::string(row.name), o));
    }
  } else {
    for (const auto& row : corvane::tupleflow::kAttachRows) {
      if (!corvane::tupleflow::KernelHasFunction(row.function, types)) {
        std::printf("\n(no function %s in this kernel)\n", std::string(row.function).c_str());
        continue;
      }
      std::string hook(row.function);
      if (row.atReturn) hook += " (return)";
      results.push_back(measureHook(probes, empty, row, probes.Program(row.program), hook, o));
    }
  }
  for (HookCost& r : results) r.set = std::string(corvane::ProbeSetName(set));
  return results;
}

void printCosts(const std::vector<HookCost>& results) {
  std::printf("\nper program, against an empty program on the same hook:\n");
  for (const HookCost& r : results) {
    auto perCall = [](const RunStats& s) {
      return s.count == 0 ? 0.0 : static_cast<double>(s.ns) / static_cast<double>(s.count);
    };
    std::printf(
        "%-10s %-26s %-22s cost per event %.3fx (goal: at most 1.3x); program run time %.1f ns "
        "per call (empty: %.1f ns, %llu and %llu calls)\n",
        r.set.c_str(), r.program.c_str(), r.hook.c_str(), r.costRatio, perCall(r.ours),
        perCall(r.none), static_cast<unsigned long long>(r.ours.count),
        static_cast<unsigned long long>(r.none.count));
  }
}

// The whole set attached against detached, on every workload.
void wholeSet(corvane::ProbeSet set, Probes& probes, const Options& o) {
  const bool kprobes = set == corvane::ProbeSet::Kprobe;
  const auto duration = std::chrono::seconds(o.seconds);
  const auto payload = static_cast<size_t>(o.payload);
  Condition detached;
  Condition attached = probes.All();
  if (kprobes) {
    attached.attach();
    printKprobeKinds();
    attached.detach();
  }

  const std::vector<Figure> tcpFigures{{"TCP stream", "MiB/s"}};
  const auto tcp = alternate(detached, attached, o.pairs, tcpFigures, [&] {
    return std::vector{bench::TcpStream(kFrom, kTo, duration).BytesPerSecond() / (1024.0 * 1024.0)};
  });
  const std::vector<Figure> udpFigures{{"UDP datagrams sent", "/s"},
                                       {"UDP datagrams received", "/s"}};
  const auto udp = alternate(detached, attached, o.pairs, udpFigures, [&] {
    const auto r = bench::UdpFlood(kFrom, kTo, duration, payload);
    return std::vector{r.SentPerSecond(), r.ReceivedPerSecond()};
  });
  const std::vector<Figure> lockstepFigures{{"UDP lockstep", "/s"}};
  const auto lockstep = alternate(detached, attached, o.pairs, lockstepFigures, [&] {
    return std::vector{bench::UdpLockstep(kFrom, kTo, duration, payload).ReceivedPerSecond()};
  });

  std::printf("\nmedians of %d pairs (ratio: median of the per-pair ratios attached/detached):\n",
              o.pairs);
  summary(tcpFigures[0], tcp[0]);
  for (size_t f = 0; f < udpFigures.size(); ++f) summary(udpFigures[f], udp[f]);
  summary(lockstepFigures[0], lockstep[0]);
  const double tcpLoss = 1 - tcp[0].PairedRatio();
  std::printf("TCP stream loss with the probes attached: %.1f%% (goal: under %d%%)\n",
              tcpLoss * 100, kprobes ? 5 : 2);
}

int run(const Options& o) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "probe_overhead_bench: needs root (loads eBPF programs)\n");
    return 1;
  }
  std::string sets;
  for (corvane::ProbeSet set : o.sets) {
    sets += (sets.empty() ? "" : " and ") + std::string(corvane::ProbeSetName(set));
  }
  std::printf(
      "probe overhead of the %s set%s%s: %d pairs per workload, %d s per run, TCP in 64 KiB "
      "writes, UDP %d-byte payloads, %s -> %s\n",
      sets.c_str(), o.sets.size() > 1 ? "s" : "", o.perProgramOnly ? ", per program" : "", o.pairs,
      o.seconds, o.payload, kFrom, kTo);
  std::printf(
      "Absolute figures depend on the machine (in the test guest: software emulation, 2 vCPUs) "
      "and mean nothing alone; compare only the ratios of one run.\n\n");

  // A warm-up so that the first measured run does not pay for cold caches and
  // the first allocations of socket buffers.
  (void)bench::TcpStream(kFrom, kTo, 500ms);
  (void)bench::UdpFlood(kFrom, kTo, 500ms, static_cast<size_t>(o.payload));

  std::vector<HookCost> costs;
  for (corvane::ProbeSet set : o.sets) {
    Probes probes(set);
    if (!o.perProgramOnly) wholeSet(set, probes, o);
    if (o.perProgramOnly || set == corvane::ProbeSet::Tracepoint) {
      auto some = perProgram(set, probes, o);
      costs.insert(costs.end(), some.begin(), some.end());
    }
  }
  if (!costs.empty()) printCosts(costs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--probes kprobe|tracepoint|both] [--per-program] [--pairs N] "
                 "[--seconds S] [--payload BYTES]\n",
                 argv[0]);
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe_overhead_bench: %s\n", e.what());
    return 1;
  }
}
