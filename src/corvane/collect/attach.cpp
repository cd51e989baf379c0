#include "corvane/collect/attach.h"

#include <bpf/btf.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/errno_text.h"

namespace corvane::tupleflow {

TupleflowTracker& TupleflowTracker::operator=(TupleflowTracker&& other) noexcept {
  if (this != &other) {
    Detach();
    links_ = std::move(other.links_);
  }
  return *this;
}

void TupleflowTracker::Detach() noexcept {
  // Links go in attachment order; bpf_link__destroy's result is of no use here.
  for (auto& link : links_) link.reset();
  links_.clear();
}

namespace {

// Which of `functions` are among the kernel's text symbols ("t"/"T"), in one
// pass over /proc/kallsyms (it has well over 100,000 lines, slow to read on a
// small device); nullopt when it cannot be read. Module symbols carry a
// "[module]" column and count as well.
std::optional<std::set<std::string, std::less<>>> kallsymsFunctions(
    std::span<const std::string_view> functions) {
  std::ifstream in("/proc/kallsyms");
  if (!in) return std::nullopt;
  std::set<std::string, std::less<>> found;
  std::string line;
  bool readAny = false;
  while (std::getline(in, line)) {
    readAny = true;
    // "<address> <type> <name>[\t[module]]"
    const size_t typeAt = line.find(' ');
    if (typeAt == std::string::npos || typeAt + 3 > line.size()) continue;
    const char type = line[typeAt + 1];
    if (type != 't' && type != 'T') continue;
    std::string_view name(line);
    name.remove_prefix(typeAt + 3);
    name = name.substr(0, name.find('\t'));
    for (std::string_view f : functions) {
      if (name == f) found.emplace(f);
    }
  }
  if (!readAny) return std::nullopt;
  return found;
}

// kallsyms is what the kprobe resolves the name against, so it decides; a
// function that exists only in BTF (inlined everywhere) cannot be probed.
bool decide(std::string_view function,
            const std::optional<std::set<std::string, std::less<>>>& listed, const btf* kernelBtf) {
  if (listed) return listed->contains(function);
  if (kernelBtf != nullptr) {
    const std::string name(function);
    return btf__find_by_name_kind(kernelBtf, name.c_str(), BTF_KIND_FUNC) >= 0;
  }
  // Nothing to decide from: try the attach, whose failure is then reported.
  return true;
}

}  // namespace

bool KernelHasFunction(std::string_view function, const btf* kernelBtf) {
  return decide(function, kallsymsFunctions(std::span(&function, 1)), kernelBtf);
}

std::vector<AttachRow> PresentKprobeRows(std::span<const AttachRow> rows, const btf* kernelBtf) {
  std::vector<std::string_view> functions;
  for (const AttachRow& row : rows) functions.push_back(row.function);
  const auto listed = kallsymsFunctions(functions);
  std::vector<AttachRow> present;
  for (const AttachRow& row : rows) {
    if (decide(row.function, listed, kernelBtf)) present.push_back(row);
  }
  return present;
}

Expected<TupleflowTracker> AttachKprobes(const TupleflowObject& collection,
                                         std::span<const AttachRow> rows) {
  TupleflowTracker tracker;
  for (const AttachRow& row : rows) {
    const std::string function(row.function);
    bpf_program* program = collection.program(row.program);
    LIBBPF_OPTS(bpf_kprobe_opts, opts, .bpf_cookie = 0, .offset = 0, .retprobe = row.atReturn);
    bpf_link* link = bpf_program__attach_kprobe_opts(program, function.c_str(), &opts);
    if (link == nullptr) {
      // The tracker detaches what this loop attached so far.
      return MakeErrorf("Opening kprobe {}: attaching kprobe to {}: {}", bpf_program__name(program),
                        row.function, ErrnoText(errno));
    }
    tracker.Append(LinkPtr(link));
  }
  return tracker;
}

Expected<LinkPtr> AttachTracepoint(bpf_program* program, std::string_view tracepoint) {
  // A tp_btf program knows its tracepoint from its BTF target; a raw_tp one
  // is attached by name.
  bpf_link* link = nullptr;
  if (bpf_program__type(program) == BPF_PROG_TYPE_TRACING) {
    link = bpf_program__attach_trace(program);
  } else {
    const std::string name(tracepoint);
    link = bpf_program__attach_raw_tracepoint(program, name.c_str());
  }
  if (link == nullptr) {
    return MakeErrorf("attaching to tracepoint {}: {}", tracepoint, ErrnoText(errno));
  }
  return LinkPtr(link);
}

}  // namespace corvane::tupleflow
