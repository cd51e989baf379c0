// eBPF objects of the tests' and benchmarks' own (a program the verifier
// refuses, programs that do nothing), parsed from their bytes and loaded
// through the daemon's loader, so that a refusal carries its verifier log as
// the daemon's would.
#pragma once

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/expected.h"
#include "corvane/collect/object.h"

namespace corvane::testkit {

struct BpfObjectDeleter {
  void operator()(bpf_object* object) const noexcept { bpf_object__close(object); }
};
// A parsed eBPF object; once loaded, its maps and programs. Destroying it
// releases them all.
using BpfObjectPtr = std::unique_ptr<bpf_object, BpfObjectDeleter>;

// Parses an eBPF ELF object held in memory; nothing reaches the kernel yet.
inline Expected<BpfObjectPtr> OpenBpfObject(std::span<const std::byte> bytes,
                                            const std::string& name,
                                            const std::string& coreBtfPath = {}) {
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name.c_str(),
              .btf_custom_path = coreBtfPath.empty() ? nullptr : coreBtfPath.c_str());
  bpf_object* object = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
  if (object == nullptr) {
    const int err = -errno;
    char text[256] = {};
    libbpf_strerror(err, text, sizeof(text));
    return MakeErrorf("parsing eBPF object {}: {}", name, text);
  }
  return BpfObjectPtr(object);
}

// Fresh parses of the same object, for the loader's second look at a refusal.
using ObjectOpener = std::function<Expected<BpfObjectPtr>()>;

// LoadObject (corvane/collect/object.h) for a parsed object: creates its maps
// and loads its programs, or says why the kernel refused.
inline Expected<BpfObjectPtr, LoadError> LoadCollection(
    BpfObjectPtr object, const ObjectOpener& reopen,
    size_t initialLogSize = kInitialVerifierLogSize) {
  BpfObjectPtr scratch;
  auto reopenObject = [&]() -> Expected<bpf_object*> {
    auto fresh = reopen();
    if (!fresh) return Unexpected<Error>(fresh.error());
    scratch = std::move(*fresh);
    return scratch.get();
  };
  if (auto loaded = LoadObject(object.get(), reopenObject, initialLogSize); !loaded) {
    return Unexpected<LoadError>(loaded.error());
  }
  return object;
}

}  // namespace corvane::testkit
