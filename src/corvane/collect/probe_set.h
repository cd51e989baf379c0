// The two probe sets of the tupleflow object and the choice between them.
// Both fill the same maps with the same keys; a daemon loads one of them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "corvane/collect/object.h"

struct btf;

namespace corvane {

enum class ProbeSet { Kprobe, Tracepoint };

// The `probes` setting: a set, or "auto" for the kernel to decide.
enum class ProbeChoice { Auto, Kprobe, Tracepoint };

// "kprobe" or "tracepoint", as the setting and the log name it.
std::string_view ProbeSetName(ProbeSet set);

// "auto", "kprobe" or "tracepoint"; nullopt for anything else.
std::optional<ProbeChoice> ParseProbeChoice(std::string_view text);

// Whether the kernel can create kprobes at all (a kprobe event source, or
// the tracing file system's kprobe_events).
bool KernelHasKprobes();

// auto: kprobes where the kernel has them, else the tracepoint set.
ProbeSet ResolveProbeChoice(ProbeChoice choice);

// One tracepoint of the tracepoint set, with its program in both forms.
struct TracepointRow {
  std::string_view name;  // the tracepoint, without its category
  TupleflowProgram btf;   // tp_btf: typed arguments
  TupleflowProgram raw;   // raw_tp: for kernels that refuse tp_btf
};

// In attachment order. Counting starts with the first one.
inline constexpr std::array<TracepointRow, 3> kTracepointRows{{
    {"net_dev_queue", &TupleflowPrograms::tp_btf_net_dev_queue,
     &TupleflowPrograms::raw_tp_net_dev_queue},
    {"tcp_sendmsg_locked", &TupleflowPrograms::tp_btf_tcp_sendmsg_locked,
     &TupleflowPrograms::raw_tp_tcp_sendmsg_locked},
    {"sock_recv_length", &TupleflowPrograms::tp_btf_sock_recv_length,
     &TupleflowPrograms::raw_tp_sock_recv_length},
}};

// Whether the running kernel has that tracepoint: every tracepoint of a
// kernel with BTF has its btf_trace_<name> type.
bool KernelHasTracepoint(std::string_view name, const btf* kernelBtf);

// The programs that belong to no set's chosen form are turned off before
// loading: `keep` names those that stay on.
void KeepOnlyPrograms(TupleflowObject& object, std::span<const TupleflowProgram> keep);

}  // namespace corvane
