// The probes of the tupleflow object: attaching its programs to the running
// kernel and detaching them again.
#pragma once

#include <bpf/libbpf.h>

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/collect/object.h"

struct btf;

namespace corvane::tupleflow {

struct LinkDeleter {
  void operator()(bpf_link* link) const noexcept { bpf_link__destroy(link); }
};
// An attached probe; destroying the owner detaches it.
using LinkPtr = std::unique_ptr<bpf_link, LinkDeleter>;

// One probe to attach: a program of the object at the entry of a kernel
// function, or at its return.
struct AttachRow {
  std::string_view function;
  TupleflowProgram program;
  bool atReturn = false;
};

// The probes, in attachment order. Counting starts with the first one. The
// return probe of tcp_recvmsg goes in before its entry probe, so that every
// read the entry begins is also ended.
inline constexpr std::array<AttachRow, 7> kAttachRows{{
    {"ip_output", &TupleflowPrograms::kprobe_ip_output},
    {"tcp_sendmsg", &TupleflowPrograms::kprobe_tcp_sendmsg},
    {"tcp_cleanup_rbuf", &TupleflowPrograms::kprobe_tcp_cleanup_rbuf},
    {"skb_consume_udp", &TupleflowPrograms::kprobe_skb_consume_udp},
    {"ip6_output", &TupleflowPrograms::kprobe_ip6_output},
    {"tcp_recvmsg", &TupleflowPrograms::kretprobe_tcp_recvmsg, true},
    {"tcp_recvmsg", &TupleflowPrograms::kprobe_tcp_recvmsg},
}};

// The attached probes of one collection, in the order they were attached.
// Move-only; destroying a tracker detaches whatever it still holds.
class TupleflowTracker {
 public:
  TupleflowTracker() = default;
  TupleflowTracker(TupleflowTracker&&) noexcept = default;
  TupleflowTracker& operator=(TupleflowTracker&& other) noexcept;
  TupleflowTracker(const TupleflowTracker&) = delete;
  TupleflowTracker& operator=(const TupleflowTracker&) = delete;
  ~TupleflowTracker() { Detach(); }

  // Closes every link in list order, ignoring errors, and empties the list.
  void Detach() noexcept;

  void Append(LinkPtr link) { links_.push_back(std::move(link)); }
  const std::vector<LinkPtr>& links() const noexcept { return links_; }

 private:
  std::vector<LinkPtr> links_;
};

// Whether the running kernel has a function of that name, as /proc/kallsyms
// lists it; the kernel's BTF decides when kallsyms cannot be read.
bool KernelHasFunction(std::string_view function, const btf* kernelBtf);

// The rows whose kernel function exists (as /proc/kallsyms lists it; the
// kernel's BTF decides when kallsyms cannot be read), in their order.
std::vector<AttachRow> PresentKprobeRows(std::span<const AttachRow> rows, const btf* kernelBtf);

// Attaches each row's program of `collection` as a kprobe at the entry (or the
// return) of the row's kernel function, in row order. The first failure is the
// error "Opening kprobe <program>: attaching kprobe to <function>: <why>", and
// the probes attached before it are detached again.
Expected<TupleflowTracker> AttachKprobes(const TupleflowObject& collection,
                                         std::span<const AttachRow> rows);

// Attaches a loaded tp_btf or raw_tp program to its tracepoint (the name
// without its category).
Expected<LinkPtr> AttachTracepoint(bpf_program* program, std::string_view tracepoint);

}  // namespace corvane::tupleflow
