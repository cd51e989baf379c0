#include "corvane/collect/context.h"

#include <bpf/bpf.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

#include "base/errno_text.h"
#include "logger/logger.h"

namespace corvane {

namespace {

using Failure = Unexpected<ProbeStartError>;

Failure bringUpFailure(std::string message) {
  return Failure({ProbeStartError::Kind::BringUp, std::move(message)});
}

// libbpf explains its failures on its own print callback; those lines are
// diagnostics behind the messages of this unit, so they go out at debug level.
int libbpfPrint(libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[1024];
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  std::string_view text(line,
                        n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  logger::Debugf("{}", text);  // libbpf prefixes its own lines
  return n;
}

void routeLibbpfOutput() {
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(libbpfPrint); });
}

Expected<void> setLimit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  if (setrlimit(resource, &limit) != 0) return MakeError(ErrnoText(errno));
  return {};
}

}  // namespace

bool KernelChargesBpfToMemcg() {
  // Memory-cgroup accounting of eBPF memory arrived in the same release as the
  // bpf_ktime_get_coarse_ns helper, so a kernel that has the helper no longer
  // charges RLIMIT_MEMLOCK. libbpf decides its own memlock bump the same way.
  return libbpf_probe_bpf_helper(BPF_PROG_TYPE_SOCKET_FILTER, BPF_FUNC_ktime_get_coarse_ns,
                                 nullptr) == 1;
}

CorvaneCtx& CorvaneCtx::operator=(CorvaneCtx&& other) noexcept {
  if (this != &other) {
    Tracker = std::move(other.Tracker);  // detaches the old links first
    Coll = std::move(other.Coll);
    Set = other.Set;
    Attached = std::move(other.Attached);
  }
  return *this;
}

namespace {

// Opens the embedded object and readies it for loading: only the programs of
// `keep` on, then what options.configure asks for.
Expected<TupleflowObject, ProbeStartError> openConfigured(const std::string& btfPath,
                                                          const ProbeOptions& options,
                                                          std::span<const TupleflowProgram> keep) {
  auto object = LoadKProbeTupleflow(btfPath);
  if (!object) return bringUpFailure(fmt::format("Failed LoadKProbeTupleflow: {}", object.error()));
  KeepOnlyPrograms(*object, keep);
  if (auto sized = SetFlowCapacity(*object, options.maxFlows); !sized) {
    return bringUpFailure(fmt::format("Failed to load objects:: {}", sized.error()));
  }
  if (options.overflowRing >= 0) {
    if (const int err = bpf_map__reuse_fd(object->maps().overflow, options.overflowRing);
        err != 0) {
      return bringUpFailure(
          fmt::format("Failed to load objects:: the overflow ring: {}", ErrnoText(-err)));
    }
  }
  if (options.configure) options.configure(*object);
  return std::move(*object);
}

// The line of a load the kernel (or libbpf) refused.
std::string loadFailureText(const LoadError& err) {
  std::string refusal;
  if (err.verifier) refusal = fmt::format("Verifier error: {}\n", err.verifier->Detailed());
  return fmt::format("Failed to load objects:: {}  {}", refusal, err.message);
}

// Loads a configured object; a refusal is diagnosed with the level-2 log on
// a fresh copy configured alike.
Expected<TupleflowObject, ProbeStartError> loadConfigured(const std::string& btfPath,
                                                          const ProbeOptions& options,
                                                          std::span<const TupleflowProgram> keep) {
  auto object = openConfigured(btfPath, options, keep);
  if (!object) return object;
  TupleflowObject diagnosed;
  auto reopen = [&]() -> Expected<bpf_object*> {
    auto copy = openConfigured(btfPath, options, keep);
    if (!copy) return MakeError(copy.error().message);
    diagnosed = std::move(*copy);
    return diagnosed.object();
  };
  if (auto loaded = LoadObject(object->object(), reopen); !loaded) {
    return bringUpFailure(loadFailureText(loaded.error()));
  }
  return object;
}

Expected<CorvaneCtx, ProbeStartError> bringUpKprobes(
    const std::string& btfPath, const ProbeOptions& options,
    std::span<const tupleflow::AttachRow> present) {
  std::vector<TupleflowProgram> keep;
  for (const auto& row : tupleflow::kAttachRows) keep.push_back(row.program);
  for (const auto& row : present) keep.push_back(row.program);
  auto object = loadConfigured(btfPath, options, keep);
  if (!object) return Failure(std::move(object).error());

  CorvaneCtx ctx;
  ctx.Set = ProbeSet::Kprobe;
  ctx.Coll = std::move(*object);
  if (options.attach) {
    auto tracker = tupleflow::AttachKprobes(ctx.Coll, present);
    if (!tracker) return Failure({ProbeStartError::Kind::Attach, tracker.error().message});
    ctx.Tracker = std::move(*tracker);
    for (const auto& row : present)
      ctx.Attached.emplace_back(bpf_program__name(ctx.Coll.program(row.program)));
  }
  return ctx;
}

// The tracepoint set in one form (tp_btf or raw_tp). The error carries the
// line the daemon ends with when this was its last try.
Expected<CorvaneCtx, ProbeStartError> bringUpTracepoints(const std::string& btfPath,
                                                         const ProbeOptions& options,
                                                         std::span<const TracepointRow> present,
                                                         bool rawForm) {
  auto form = [rawForm](const TracepointRow& row) { return rawForm ? row.raw : row.btf; };
  std::vector<TupleflowProgram> keep;
  for (const auto& row : present) keep.push_back(form(row));
  auto object = loadConfigured(btfPath, options, keep);
  if (!object) return Failure(std::move(object).error());

  CorvaneCtx ctx;
  ctx.Set = ProbeSet::Tracepoint;
  ctx.Coll = std::move(*object);
  if (!options.attach) return ctx;
  for (const auto& row : present) {
    bpf_program* program = ctx.Coll.program(form(row));
    auto link = tupleflow::AttachTracepoint(program, row.name);
    if (!link) {
      return Failure(
          {ProbeStartError::Kind::Attach,
           fmt::format("Opening tracepoint {}: {}", bpf_program__name(program), link.error())});
    }
    ctx.Tracker.Append(std::move(*link));
    ctx.Attached.emplace_back(bpf_program__name(program));
  }
  return ctx;
}

std::string attachedList(const CorvaneCtx& ctx) {
  if (ctx.Attached.empty()) return "none";
  std::string list;
  for (const std::string& name : ctx.Attached) {
    if (!list.empty()) list += ' ';
    list += name;
  }
  return list;
}

}  // namespace

Expected<CorvaneCtx, ProbeStartError> InitCorvaneCtx(const ProbeOptions& options) {
  routeLibbpfOutput();

  if (auto set = setLimit(RLIMIT_NOFILE, kOpenFileLimit); !set) {
    return bringUpFailure(fmt::format("failed to set temporary rlimit: {}", set.error()));
  }
  if (!KernelChargesBpfToMemcg()) {
    if (auto set = setLimit(RLIMIT_MEMLOCK, RLIM_INFINITY); !set) {
      return bringUpFailure(fmt::format("failed to set temporary rlimit: {}", set.error()));
    }
  }

  auto kernelBtf = LoadKernelBtf();
  if (!kernelBtf) {
    return bringUpFailure(fmt::format("Failed to load BTF spec: {}", kernelBtf.error()));
  }
  logger::Info("load BTF SPEC success");
  // CO-RE relocations resolve against the same kernel BTF file as loaded
  // above. libbpf reads /sys/kernel/btf/vmlinux on its own for the tp_btf
  // targets; naming that file again would make it parse a second copy.
  const std::string btfPath = kernelBtf->path == kSysfsKernelBtf ? std::string() : kernelBtf->path;

  const ProbeSet chosen = ResolveProbeChoice(options.probes);
  const auto kprobeRows = options.kprobeRows.value_or(tupleflow::kAttachRows);
  const auto tracepointRows = options.tracepointRows.value_or(kTracepointRows);

  // Everything that needs the kernel's types is decided before loading, and
  // the parsed types are let go: libbpf parses the same file again while it
  // loads, and two copies at once make the daemon's peak memory.
  std::vector<TracepointRow> tracepoints;
  std::vector<tupleflow::AttachRow> kprobes;
  if (chosen == ProbeSet::Tracepoint) {
    for (const auto& row : tracepointRows) {
      if (KernelHasTracepoint(row.name, kernelBtf->types.get())) tracepoints.push_back(row);
    }
  } else {
    kprobes = tupleflow::PresentKprobeRows(kprobeRows, kernelBtf->types.get());
  }
  kernelBtf->types.reset();

  auto up = [&]() -> Expected<CorvaneCtx, ProbeStartError> {
    if (chosen != ProbeSet::Tracepoint) return bringUpKprobes(btfPath, options, kprobes);
    const bool explicitChoice = options.probes == ProbeChoice::Tracepoint;
    Expected<CorvaneCtx, ProbeStartError> set =
        bringUpFailure("the kernel has none of the set's tracepoints");
    if (!tracepoints.empty() || explicitChoice) {
      if (!options.rawTracepoints) {
        set = bringUpTracepoints(btfPath, options, tracepoints, false);
        if (!set) logger::Debugf("tracepoint probe set as tp_btf: {}", set.error().message);
      }
      if (!set) set = bringUpTracepoints(btfPath, options, tracepoints, true);
    }
    // A set chosen by name is the only one tried.
    if (set || explicitChoice) return set;
    logger::Infof("tracepoint probe set unavailable, trying kprobes: {}", set.error().message);
    return bringUpKprobes(btfPath, options, tupleflow::PresentKprobeRows(kprobeRows, nullptr));
  }();
  // The parsed kernel types are gone again; give their memory back to the
  // system instead of keeping it for a reload five minutes away.
  malloc_trim(0);
  if (up) logger::Infof("probe set {} attached: {}", ProbeSetName(up->Set), attachedList(*up));
  return up;
}

void ExitCorvaneCtx(CorvaneCtx& ctx) noexcept {
  ctx.Tracker.Detach();
  ctx.Coll.reset();
}

}  // namespace corvane
