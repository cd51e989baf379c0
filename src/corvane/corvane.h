// The probe context: the loaded tupleflow collection and its attached kprobes.
//
//   CorvaneCtx ctx = InitCorvaneCtx();   // limits, kernel BTF, load, attach; exits on failure
//   int fd = ctx.MapFd("tcp_send_bytes");  // per-CPU hash, 112-byte key, u64 per CPU
//   ExitCorvaneCtx(ctx);                 // links first, then the collection (maps and counts)
#pragma once

#include <bpf/libbpf.h>
#include <sys/resource.h>

#include <span>
#include <string_view>

#include "common/tupleflow/tupleflow.h"
#include "corvane/kprobetupleflow.h"

namespace corvane {

// One live instance at a time, owned by the collection loop. Move-only.
struct CorvaneCtx {
  BpfObjectPtr Coll;                    // the five maps and four programs
  tupleflow::TupleflowTracker Tracker;  // declared after Coll: destroyed, so detached, first

  CorvaneCtx() = default;
  CorvaneCtx(CorvaneCtx&&) noexcept = default;
  // Replacing a live context detaches its probes before its collection goes.
  CorvaneCtx& operator=(CorvaneCtx&& other) noexcept;
  CorvaneCtx(const CorvaneCtx&) = delete;
  CorvaneCtx& operator=(const CorvaneCtx&) = delete;

  // The map of that name in Coll ("tcp_send_bytes", ...), or nullptr.
  bpf_map* Map(std::string_view name) const;
  // Its file descriptor, or -1 when Coll has no such map.
  int MapFd(std::string_view name) const;
};

// Brings the kernel side up: process limits, the running kernel's BTF, the
// embedded object, its maps and programs, then the probes of `attachRows`.
// Never fails: every failure is logged and ends the process (status 255, or 1
// for a failed attach).
CorvaneCtx InitCorvaneCtx(
    std::span<const tupleflow::AttachRow> attachRows = tupleflow::kAttachRows);

// Detaches the probes, then closes the collection; errors of closing are ignored.
void ExitCorvaneCtx(CorvaneCtx& ctx) noexcept;

// RLIMIT_NOFILE and RLIMIT_MEMLOCK as the daemon loads its probes with.
inline constexpr rlim_t kOpenFileLimit = 8192;

// True when the kernel charges eBPF memory to the memory cgroup instead of
// RLIMIT_MEMLOCK (Linux 5.11 and later).
bool KernelChargesBpfToMemcg();

}  // namespace corvane
