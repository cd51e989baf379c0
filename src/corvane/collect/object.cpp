#include "corvane/collect/object.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

#include "base/errno_text.h"

namespace corvane {

namespace {

std::string libbpfErrorText(int err) {
  char text[256] = {};
  libbpf_strerror(err, text, sizeof(text));
  return text;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The kernel refuses log buffers larger than this with EINVAL.
constexpr size_t kMaxVerifierLogSize = UINT32_MAX >> 2;
// ... and smaller than this.
constexpr size_t kMinVerifierLogSize = 128;

}  // namespace

CounterMaps CounterMapsOf(const TupleflowMaps& maps) {
  CounterMaps m;
  auto& first = m.sets[0];
  auto& second = m.sets[1];
  first[COUNTER_TCP_SEND] = maps.tcp_send_bytes;
  first[COUNTER_UDP_SEND] = maps.udp_send_bytes;
  first[COUNTER_TCP_RECV] = maps.tcp_recv_bytes;
  first[COUNTER_UDP_RECV] = maps.udp_recv_bytes;
  second[COUNTER_TCP_SEND] = maps.tcp_send_bytes2;
  second[COUNTER_UDP_SEND] = maps.udp_send_bytes2;
  second[COUNTER_TCP_RECV] = maps.tcp_recv_bytes2;
  second[COUNTER_UDP_RECV] = maps.udp_recv_bytes2;
  m.active = maps.counter_set;
  m.added = maps.set_flows;
  m.drops = maps.flow_drops;
  return m;
}

Expected<KernelBtf> LoadKernelBtf() {
  utsname uts{};
  uname(&uts);
  const std::string release = uts.release;
  // The places libbpf looks as well, for kernels without /sys/kernel/btf.
  const std::string candidates[] = {
      "/sys/kernel/btf/vmlinux",
      "/boot/vmlinux-" + release,
      "/lib/modules/" + release + "/vmlinux-" + release,
      "/lib/modules/" + release + "/build/vmlinux",
      "/usr/lib/modules/" + release + "/kernel/vmlinux",
      "/usr/lib/debug/boot/vmlinux-" + release,
      "/usr/lib/debug/lib/modules/" + release + "/vmlinux",
  };
  std::optional<Error> firstError;
  for (const std::string& path : candidates) {
    if (access(path.c_str(), R_OK) != 0) {
      if (errno != ENOENT && !firstError) {
        firstError = Error::Format("reading {}: {}", path, ErrnoText(errno));
      }
      continue;
    }
    btf* types = btf__parse(path.c_str(), nullptr);
    if (types != nullptr) return KernelBtf{path, BtfPtr(types)};
    if (!firstError) {
      firstError = Error::Format("parsing {}: {}", path, libbpfErrorText(-errno));
    }
  }
  if (firstError) return Unexpected<Error>(*firstError);
  return MakeErrorf("no kernel BTF: {}: {}", candidates[0], ErrnoText(ENOENT));
}

TupleflowObject& TupleflowObject::operator=(TupleflowObject&& other) noexcept {
  if (this != &other) {
    reset();
    skel_ = std::exchange(other.skel_, nullptr);
  }
  return *this;
}

void TupleflowObject::reset() noexcept {
  if (skel_ != nullptr) tupleflow_bpf__destroy(std::exchange(skel_, nullptr));
}

Expected<TupleflowObject> TupleflowObject::Open(const std::string& coreBtfPath) {
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "tupleflow",
              .btf_custom_path = coreBtfPath.empty() ? nullptr : coreBtfPath.c_str());
  tupleflow_bpf* skel = tupleflow_bpf__open_opts(&opts);
  if (skel == nullptr) {
    return MakeErrorf("parsing eBPF object tupleflow: {}", libbpfErrorText(-errno));
  }
  return TupleflowObject(skel);
}

Expected<TupleflowObject> LoadKProbeTupleflow(const std::string& coreBtfPath) {
  auto object = TupleflowObject::Open(coreBtfPath);
  if (!object) return MakeErrorf("can't load KProbeTupleflow: {}", object.error());
  return object;
}

std::string VerifierError::Summary() const {
  std::string summary = fmt::format("load program {}: {}", program, libbpfErrorText(-errnum));
  // The verifier's reason is its last line before the closing statistics.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const std::string_view line = *it;
    if (line.empty() || line.starts_with("processed ") || line.starts_with("verification time") ||
        line.starts_with("stack depth")) {
      continue;
    }
    summary += ": ";
    summary += line;
    break;
  }
  return summary;
}

std::string VerifierError::Detailed() const {
  std::string text = Summary();
  for (const std::string& line : log) {
    text += "\n\t";
    text += line;
  }
  return text;
}

namespace {

// Loads a fresh copy of the object whose load failed, with a level-2 log for
// every program, and returns the verifier's refusal. A log that fills its
// buffer was cut (older kernels then fail the load with ENOSPC, newer ones
// keep only its tail), so the copy is loaded again with a larger buffer.
LoadError diagnoseRefusal(int firstErr, const ObjectReopener& reopen, size_t initialLogSize) {
  initialLogSize = std::clamp(initialLogSize, kMinVerifierLogSize, kMaxVerifierLogSize);
  std::map<std::string, size_t> logSizes;  // by program, grown across attempts
  for (;;) {
    auto fresh = reopen();
    if (!fresh) return LoadError{fresh.error().message, std::nullopt};
    bpf_object* object = *fresh;

    struct ProgramLog {
      std::string name;
      std::vector<char> buffer;
    };
    std::vector<ProgramLog> logs;
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, object) {
      if (!bpf_program__autoload(program)) continue;
      const std::string name = bpf_program__name(program);
      const size_t size = logSizes.try_emplace(name, initialLogSize).first->second;
      ProgramLog& log = logs.emplace_back(ProgramLog{name, std::vector<char>(size, '\0')});
      bpf_program__set_log_buf(program, log.buffer.data(), log.buffer.size());
      bpf_program__set_log_level(program, kVerifierLogLevel);
    }

    const int err = bpf_object__load(object);
    if (err == 0) {
      // The copy loaded after all: the first failure was not the verifier's.
      return LoadError{fmt::format("loading eBPF object: {}", libbpfErrorText(firstErr)),
                       std::nullopt};
    }

    // Programs load in order and each attempted one leaves a log, so the
    // last non-empty log belongs to the program the load stopped at.
    auto failed = std::find_if(logs.rbegin(), logs.rend(),
                               [](const ProgramLog& log) { return log.buffer[0] != '\0'; });
    if (failed == logs.rend()) {
      return LoadError{fmt::format("loading eBPF object: {}", libbpfErrorText(err)), std::nullopt};
    }
    const size_t used = strnlen(failed->buffer.data(), failed->buffer.size());
    if (used + 1 >= failed->buffer.size() && failed->buffer.size() < kMaxVerifierLogSize) {
      const size_t grown = std::min(failed->buffer.size() * 2, kMaxVerifierLogSize);
      // Programs of one object log alike, so those not yet tried start at
      // the new size too; that saves most of the reloads.
      for (auto later = logs.rbegin(); later != failed; ++later) {
        size_t& size = logSizes[later->name];
        size = std::max(size, grown);
      }
      logSizes[failed->name] = grown;
      continue;
    }
    VerifierError refusal{failed->name, -err,
                          splitLines(std::string_view(failed->buffer.data(), used))};
    std::string message = refusal.Summary();
    return LoadError{std::move(message), std::move(refusal)};
  }
}

}  // namespace

Expected<void, LoadError> LoadObject(bpf_object* object, const ObjectReopener& reopen,
                                     size_t initialLogSize) {
  const int err = bpf_object__load(object);
  if (err == 0) return {};
  return Unexpected<LoadError>(diagnoseRefusal(err, reopen, initialLogSize));
}

}  // namespace corvane
