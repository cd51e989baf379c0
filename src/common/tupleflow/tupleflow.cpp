#include "common/tupleflow/tupleflow.h"

#include <bpf/btf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "logger/logger.h"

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

// Looks the name up among the kernel's text symbols ("t"/"T"); nullopt when
// /proc/kallsyms cannot be read. Module symbols carry a "[module]" column and
// count as well.
std::optional<bool> kallsymsHasFunction(std::string_view function) {
  std::ifstream in("/proc/kallsyms");
  if (!in) return std::nullopt;
  std::string address, type, name;
  std::string rest;
  bool readAny = false;
  while (in >> address >> type >> name) {
    readAny = true;
    std::getline(in, rest);
    if ((type == "t" || type == "T") && name == function) return true;
  }
  if (!readAny) return std::nullopt;
  return false;
}

}  // namespace

bool KernelHasFunction(std::string_view function, const btf* kernelBtf) {
  // kallsyms is what the kprobe resolves the name against, so it decides;
  // a function that exists only in BTF (inlined everywhere) cannot be probed.
  if (auto listed = kallsymsHasFunction(function)) return *listed;
  if (kernelBtf != nullptr) {
    const std::string name(function);
    return btf__find_by_name_kind(kernelBtf, name.c_str(), BTF_KIND_FUNC) >= 0;
  }
  // Nothing to decide from: try the attach, whose failure is then reported.
  return true;
}

TupleflowTracker KprobeAttach(bpf_object* collection, const btf* kernelBtf,
                              std::span<const AttachRow> rows) {
  TupleflowTracker tracker;
  for (const AttachRow& row : rows) {
    const std::string programName(row.program);
    const std::string function(row.function);
    bpf_program* program = bpf_object__find_program_by_name(collection, programName.c_str());
    if (program == nullptr) {
      logger::console::Fatalf("Opening kprobe {}: {}\n", row.program,
                              fmt::format("no program {} in the collection", row.program));
    }
    if (!KernelHasFunction(row.function, kernelBtf)) continue;

    LIBBPF_OPTS(bpf_kprobe_opts, opts, .bpf_cookie = 0, .offset = 0, .retprobe = false);
    bpf_link* link = bpf_program__attach_kprobe_opts(program, function.c_str(), &opts);
    if (link == nullptr) {
      const int err = errno;
      // Links attached so far stay: the process ends here and the kernel
      // releases them with it.
      logger::console::Fatalf(
          "Opening kprobe {}: {}\n", row.program,
          fmt::format("attaching kprobe to {}: {}", row.function, std::strerror(err)));
    }
    tracker.Append(LinkPtr(link));
  }
  return tracker;
}

}  // namespace corvane::tupleflow
