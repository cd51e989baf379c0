/*
 * Turns the probes setting into a probe set and trims the tupleflow object to the chosen programs.
 * ParseProbeChoice reads the text, ResolveProbeChoice settles Auto by looking for kprobe support
 * on the file system, KernelHasTracepoint checks the kernel's BTF, and KeepOnlyPrograms sets
 * autoload before the object is loaded.
 */
#include "corvane/collect/probe_set.h"

#include <bpf/btf.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace corvane {

std::string_view ProbeSetName(ProbeSet set) {
  return set == ProbeSet::Kprobe ? "kprobe" : "tracepoint";
}

std::optional<ProbeChoice> ParseProbeChoice(std::string_view text) {
  if (text == "auto") return ProbeChoice::Auto;
  if (text == "kprobe") return ProbeChoice::Kprobe;
  if (text == "tracepoint") return ProbeChoice::Tracepoint;
  return std::nullopt;
}

bool KernelHasKprobes() {
  // libbpf creates kprobes through the kprobe event source and falls back to
  // the tracing file system's kprobe_events; a kernel without kprobe support
  // has neither.
  struct stat st {};
  return stat("/sys/bus/event_source/devices/kprobe", &st) == 0 ||
         stat("/sys/kernel/tracing/kprobe_events", &st) == 0 ||
         stat("/sys/kernel/debug/tracing/kprobe_events", &st) == 0;
}

ProbeSet ResolveProbeChoice(ProbeChoice choice) {
  switch (choice) {
    case ProbeChoice::Kprobe:
      return ProbeSet::Kprobe;
    case ProbeChoice::Tracepoint:
      return ProbeSet::Tracepoint;
    case ProbeChoice::Auto:
      break;
  }
  // Only Auto reaches here; a kernel with just /sys/kernel/tracing/kprobe_events still resolves to
  // Kprobe.
  return KernelHasKprobes() ? ProbeSet::Kprobe : ProbeSet::Tracepoint;
}

bool KernelHasTracepoint(std::string_view name, const btf* kernelBtf) {
  if (kernelBtf == nullptr) return true;  // let the attach decide
  // For "net_dev_queue" this looks for the typedef btf_trace_net_dev_queue; a negative id means it
  // is absent.
  const std::string type = "btf_trace_" + std::string(name);
  return btf__find_by_name_kind(kernelBtf, type.c_str(), BTF_KIND_TYPEDEF) >= 0;
}

void KeepOnlyPrograms(TupleflowObject& object, std::span<const TupleflowProgram> keep) {
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object.object()) {
    const bool kept = std::any_of(keep.begin(), keep.end(), [&](TupleflowProgram which) {
      // Programs are matched by pointer within this same object.
      return object.program(which) == program;
    });
    // Every program gets its autoload set, so one absent from `keep` is switched off even if an
    // earlier call kept it.
    bpf_program__set_autoload(program, kept);
  }
}

}  // namespace corvane
