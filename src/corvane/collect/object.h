// The embedded tupleflow eBPF object: its owner on the generated skeleton, and
// the loading of eBPF objects into the kernel with the verifier's log captured
// whole when a load is refused.
#pragma once

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "tupleflow.skel.h"
#include "tupleflow_contract.h"

namespace corvane {

struct BtfDeleter {
  void operator()(btf* types) const noexcept { btf__free(types); }
};
using BtfPtr = std::unique_ptr<btf, BtfDeleter>;

// The running kernel's type information and the file it was read from.
struct KernelBtf {
  std::string path;
  BtfPtr types;
};

// Where the running kernel exposes its BTF, and where libbpf reads it by default.
inline constexpr std::string_view kSysfsKernelBtf = "/sys/kernel/btf/vmlinux";

// Reads the running kernel's BTF (/sys/kernel/btf/vmlinux, or a vmlinux image
// in the usual places of kernels that do not expose it).
Expected<KernelBtf> LoadKernelBtf();

// The programs and maps of the tupleflow object, as the skeleton names them.
// A program or map renamed in the object fails the build of every user.
using TupleflowPrograms = decltype(tupleflow_bpf::progs);
using TupleflowMaps = decltype(tupleflow_bpf::maps);
// One program of the object, chosen at compile time.
using TupleflowProgram = bpf_program* TupleflowPrograms::*;

// The maps user space reads and writes during a period, by the skeleton's
// typed members: both sets of counter maps in the contract's order (enum
// counter_map) and the maps that control and account for them.
struct CounterMaps {
  std::array<std::array<bpf_map*, COUNTER_MAPS>, COUNTER_SETS> sets{};
  bpf_map* active = nullptr;  // counter_set: the set the programs add to
  bpf_map* added = nullptr;   // set_flows: new flows of each map (set_flows_slot)
  bpf_map* drops = nullptr;   // flow_drops: one drop record per counter map
};
CounterMaps CounterMapsOf(const TupleflowMaps& maps);

// The tupleflow object on its generated skeleton: parsed, then loaded into the
// kernel (maps created, programs verified). Move-only; destroying it releases
// the maps with every count and the programs. Links are owned elsewhere and
// must go first.
class TupleflowObject {
 public:
  TupleflowObject() = default;
  TupleflowObject(TupleflowObject&& other) noexcept : skel_(std::exchange(other.skel_, nullptr)) {}
  TupleflowObject& operator=(TupleflowObject&& other) noexcept;
  TupleflowObject(const TupleflowObject&) = delete;
  TupleflowObject& operator=(const TupleflowObject&) = delete;
  ~TupleflowObject() { reset(); }

  // Parses the embedded object; nothing reaches the kernel yet. coreBtfPath
  // names the kernel BTF that CO-RE relocations resolve against at load time;
  // empty leaves libbpf's default.
  static Expected<TupleflowObject> Open(const std::string& coreBtfPath = {});

  explicit operator bool() const noexcept { return skel_ != nullptr; }
  bpf_object* object() const noexcept { return skel_ == nullptr ? nullptr : skel_->obj; }
  TupleflowPrograms& progs() const noexcept { return skel_->progs; }
  const TupleflowMaps& maps() const noexcept { return skel_->maps; }
  // All null while nothing is parsed.
  CounterMaps counterMaps() const noexcept {
    return skel_ == nullptr ? CounterMaps{} : CounterMapsOf(skel_->maps);
  }
  bpf_program* program(TupleflowProgram which) const noexcept { return skel_->progs.*which; }

  // Releases maps and programs now.
  void reset() noexcept;

 private:
  explicit TupleflowObject(tupleflow_bpf* skel) : skel_(skel) {}
  tupleflow_bpf* skel_ = nullptr;
};

// Parses the embedded tupleflow object. Error: "can't load KProbeTupleflow: <why>".
Expected<TupleflowObject> LoadKProbeTupleflow(const std::string& coreBtfPath = {});

// A program that the kernel refused, with the verifier's complete log.
struct VerifierError {
  std::string program;
  int errnum = 0;
  std::vector<std::string> log;  // one entry per log line

  // "load program <name>: <errno text>[: <the verifier's reason>]"
  std::string Summary() const;
  // The summary, then every log line on a new line after a tab.
  std::string Detailed() const;
};

// Why a collection could not be created; `verifier` is set when a program
// load was refused and the verifier said why.
struct LoadError {
  std::string message;
  std::optional<VerifierError> verifier;
};

// Level 2: the verifier logs every instruction with its register state.
inline constexpr uint32_t kVerifierLogLevel = 2;
// First log buffer per program; doubled for as long as a log fills it.
inline constexpr size_t kInitialVerifierLogSize = size_t{1} << 20;

// Parses the object afresh, configured as the failed load was, and hands back
// the new copy's bpf_object (the opener keeps the copy alive). A log request
// needs a new parse because libbpf loads an object only once.
using ObjectReopener = std::function<Expected<bpf_object*>()>;

// Creates the maps and loads the programs of `object`. Loading asks for no
// verifier log: a level-2 log costs the kernel time and memory for every
// instruction of every program. Only when the load fails is a fresh copy from
// `reopen` loaded again with level-2 logs, grown until the log fits, to tell
// why the verifier refused.
Expected<void, LoadError> LoadObject(bpf_object* object, const ObjectReopener& reopen,
                                     size_t initialLogSize = kInitialVerifierLogSize);

}  // namespace corvane
