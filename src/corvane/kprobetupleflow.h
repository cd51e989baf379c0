// The embedded tupleflow eBPF object and the loading of eBPF objects into the
// kernel with the verifier's log captured whole.
#pragma once

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace corvane {

struct BpfObjectDeleter {
  void operator()(bpf_object* object) const noexcept { bpf_object__close(object); }
};
// A parsed eBPF object; once loaded, the collection of its maps and programs.
// Destroying it releases them all.
using BpfObjectPtr = std::unique_ptr<bpf_object, BpfObjectDeleter>;

struct BtfDeleter {
  void operator()(btf* types) const noexcept { btf__free(types); }
};
using BtfPtr = std::unique_ptr<btf, BtfDeleter>;

// The running kernel's type information and the file it was read from.
struct KernelBtf {
  std::string path;
  BtfPtr types;
};

// Reads the running kernel's BTF (/sys/kernel/btf/vmlinux, or a vmlinux image
// in the usual places of kernels that do not expose it).
Expected<KernelBtf> LoadKernelBtf();

// The bytes of the tupleflow object compiled into this program.
std::span<const std::byte> TupleflowObjectBytes();

// Parses an eBPF ELF object held in memory (maps, programs, license); nothing
// reaches the kernel yet. coreBtfPath names the kernel BTF that CO-RE
// relocations resolve against at load time; empty leaves libbpf's default.
Expected<BpfObjectPtr> OpenBpfObject(std::span<const std::byte> bytes, const std::string& name,
                                     const std::string& coreBtfPath = {});

// Parses the embedded tupleflow object. Error: "can't load KProbeTupleflow: <why>".
Expected<BpfObjectPtr> LoadKProbeTupleflow(const std::string& coreBtfPath = {});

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

// Parses the object afresh; a retry with a larger log buffer needs a new parse
// because libbpf loads an object only once.
using ObjectOpener = std::function<Expected<BpfObjectPtr>()>;

// Creates the maps and loads the programs of `object` (as produced by
// `reopen`), asking the verifier for a level-2 log of every program. A log
// that outgrows its buffer is retried with a doubled buffer until it fits.
Expected<BpfObjectPtr, LoadError> LoadCollection(BpfObjectPtr object, const ObjectOpener& reopen,
                                                 size_t initialLogSize = kInitialVerifierLogSize);

}  // namespace corvane
