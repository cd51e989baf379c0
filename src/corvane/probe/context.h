// The probe context: the loaded tupleflow object and its attached probes.
//
//   CorvaneCtx ctx = InitCorvaneCtx();     // limits, kernel BTF, load, attach; exits on failure
//   int fd = bpf_map__fd(ctx.Coll.maps().tcp_send_bytes);  // per-CPU hash, 112-byte key
//   ExitCorvaneCtx(ctx);                   // links first, then the object (maps and counts)
#pragma once

#include <bpf/libbpf.h>
#include <sys/resource.h>

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "corvane/probe/attach.h"
#include "corvane/probe/object.h"

namespace corvane {

// One live instance at a time, owned by the collection loop. Move-only.
struct CorvaneCtx {
  TupleflowObject Coll;                 // the maps and programs
  tupleflow::TupleflowTracker Tracker;  // declared after Coll: destroyed, so detached, first

  CorvaneCtx() = default;
  CorvaneCtx(CorvaneCtx&&) noexcept = default;
  // Replacing a live context detaches its probes before its object goes.
  CorvaneCtx& operator=(CorvaneCtx&& other) noexcept;
  CorvaneCtx(const CorvaneCtx&) = delete;
  CorvaneCtx& operator=(const CorvaneCtx&) = delete;

  // The counter map of that name ("tcp_send_bytes", "udp_send_bytes",
  // "tcp_recv_bytes", "udp_recv_bytes") or "tcpsock", or nullptr.
  bpf_map* Map(std::string_view name) const;
  // Its file descriptor, or -1 when there is no such map.
  int MapFd(std::string_view name) const;
};

// How InitCorvaneCtx brings the probes up. The defaults are the daemon's.
struct ProbeOptions {
  // False loads the maps and programs and attaches nothing.
  bool attach = true;
  // The kprobes to attach instead of the set's own (tests, benchmarks).
  std::optional<std::span<const tupleflow::AttachRow>> kprobeRows = std::nullopt;
  // Runs on the parsed object before it is loaded (map capacities and the like).
  std::function<void(TupleflowObject&)> configure = nullptr;
};

// Brings the kernel side up: process limits, the running kernel's BTF, the
// embedded object, its maps and programs, then the probes. Never fails: every
// failure is logged and ends the process (status 255, or 1 for a failed attach).
CorvaneCtx InitCorvaneCtx(const ProbeOptions& options = {});

// Detaches the probes, then closes the object; errors of closing are ignored.
void ExitCorvaneCtx(CorvaneCtx& ctx) noexcept;

// RLIMIT_NOFILE and RLIMIT_MEMLOCK as the daemon loads its probes with.
inline constexpr rlim_t kOpenFileLimit = 8192;

// True when the kernel charges eBPF memory to the memory cgroup instead of
// RLIMIT_MEMLOCK (Linux 5.11 and later).
bool KernelChargesBpfToMemcg();

}  // namespace corvane
