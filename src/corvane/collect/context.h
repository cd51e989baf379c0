// The probe context: the loaded tupleflow object and its attached probes.
//
//   auto ctx = InitCorvaneCtx();           // limits, kernel BTF, load, attach; or why not
//   int fd = bpf_map__fd(ctx->Coll.maps().tcp_send_bytes);  // per-CPU hash, 112-byte key
//   ExitCorvaneCtx(*ctx);                  // links first, then the object (maps and counts)
#pragma once

#include <bpf/libbpf.h>
#include <sys/resource.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/collect/attach.h"
#include "corvane/collect/capacity.h"
#include "corvane/collect/object.h"
#include "corvane/collect/probe_set.h"

namespace corvane {

// One live instance at a time, owned by the collection loop. Move-only.
struct CorvaneCtx {
  TupleflowObject Coll;                 // the maps and programs
  tupleflow::TupleflowTracker Tracker;  // declared after Coll: destroyed, so detached, first
  ProbeSet Set = ProbeSet::Kprobe;      // the set that was loaded
  std::vector<std::string> Attached;    // its attached programs, in attachment order

  CorvaneCtx() = default;
  CorvaneCtx(CorvaneCtx&&) noexcept = default;
  // Replacing a live context detaches its probes before its object goes.
  CorvaneCtx& operator=(CorvaneCtx&& other) noexcept;
  CorvaneCtx(const CorvaneCtx&) = delete;
  CorvaneCtx& operator=(const CorvaneCtx&) = delete;
};

// How InitCorvaneCtx brings the probes up. The defaults are the daemon's.
struct ProbeOptions {
  // The `probes` setting.
  ProbeChoice probes = ProbeChoice::Auto;
  // False loads the maps and programs and attaches nothing.
  bool attach = true;
  // The kprobes to attach instead of the set's own (tests, benchmarks).
  std::optional<std::span<const tupleflow::AttachRow>> kprobeRows = std::nullopt;
  // Loads the tracepoint set's raw_tp form even where the kernel takes
  // tp_btf (tests, benchmarks).
  bool rawTracepoints = false;
  // The tracepoints to attach instead of the set's own (tests, benchmarks).
  std::optional<std::span<const TracepointRow>> tracepointRows = std::nullopt;
  // Flows each counter map holds (the `max_flows` setting); tcpsock twice that.
  uint32_t maxFlows = kDefaultFlowCapacity;
  // Runs on the parsed object before it is loaded (map capacities and the like).
  std::function<void(TupleflowObject&)> configure = nullptr;
  // The ring map (OverflowRing) the programs hand a count to when its map is
  // full, kept across loads; -1 lets each load create a ring of its own.
  int overflowRing = -1;
};

// Why the probes could not be brought up. The daemon's entry ends it for
// either kind: a failed attach with the message on the console and status 1,
// any other failure with the message at error level and status 255.
struct ProbeStartError {
  enum class Kind { BringUp, Attach };
  Kind kind = Kind::BringUp;
  // The whole line, e.g. "failed to set temporary rlimit: <why>", "Failed to
  // load BTF spec: <why>", "Failed to load objects:: <refusal>  <why>",
  // "Opening kprobe <program>: <why>".
  std::string message;
};

// Brings the kernel side up: process limits, the running kernel's BTF, the
// embedded object with the chosen probe set's programs, then its probes, and
// logs the set and the programs attached. On failure nothing stays loaded or
// attached.
//
// The tracepoint set loads its tp_btf programs, or its raw_tp ones where the
// kernel refuses those; a tracepoint the kernel lacks is left out silently.
// With "auto" on a kernel without kprobes, a tracepoint set that cannot be
// brought up (or has no tracepoint to attach) gives way to the kprobe set,
// whose failure is then the result. A chosen tracepoint set that fails to
// attach fails with "Opening tracepoint <program>: <why>", of kind Attach.
Expected<CorvaneCtx, ProbeStartError> InitCorvaneCtx(const ProbeOptions& options = {});

// Detaches the probes, then closes the object; errors of closing are ignored.
void ExitCorvaneCtx(CorvaneCtx& ctx) noexcept;

// RLIMIT_NOFILE and RLIMIT_MEMLOCK as the daemon loads its probes with.
inline constexpr rlim_t kOpenFileLimit = 8192;

// True when the kernel charges eBPF memory to the memory cgroup instead of
// RLIMIT_MEMLOCK (Linux 5.11 and later).
bool KernelChargesBpfToMemcg();

}  // namespace corvane
