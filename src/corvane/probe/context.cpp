#include "corvane/probe/context.h"

#include <bpf/bpf.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "logger/logger.h"

namespace corvane {

namespace {

// A start-up failure of the probes ends the daemon with status -1 (255).
[[noreturn]] void exitStartupFailure() {
  std::exit(-1);
}

// libbpf explains its failures on its own print callback; those lines are
// diagnostics behind the messages of this unit, so they go out at debug level.
int libbpfPrint(libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[1024];
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  std::string_view text(line,
                        n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  logger::Debugf("{}", text);  // libbpf prefixes its own lines
  return n;
}

void routeLibbpfOutput() {
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(libbpfPrint); });
}

Expected<void> setLimit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  if (setrlimit(resource, &limit) != 0) return MakeError(std::strerror(errno));
  return {};
}

}  // namespace

bool KernelChargesBpfToMemcg() {
  // Memory-cgroup accounting of eBPF memory arrived in the same release as the
  // bpf_ktime_get_coarse_ns helper, so a kernel that has the helper no longer
  // charges RLIMIT_MEMLOCK. libbpf decides its own memlock bump the same way.
  return libbpf_probe_bpf_helper(BPF_PROG_TYPE_SOCKET_FILTER, BPF_FUNC_ktime_get_coarse_ns,
                                 nullptr) == 1;
}

CorvaneCtx& CorvaneCtx::operator=(CorvaneCtx&& other) noexcept {
  if (this != &other) {
    Tracker = std::move(other.Tracker);  // detaches the old links first
    Coll = std::move(other.Coll);
  }
  return *this;
}

bpf_map* CorvaneCtx::Map(std::string_view name) const {
  if (!Coll) return nullptr;
  const TupleflowMaps& maps = Coll.maps();
  const std::pair<std::string_view, bpf_map*> byName[] = {
      {"tcpsock", maps.tcpsock},
      {"tcp_send_bytes", maps.tcp_send_bytes},
      {"udp_send_bytes", maps.udp_send_bytes},
      {"tcp_recv_bytes", maps.tcp_recv_bytes},
      {"udp_recv_bytes", maps.udp_recv_bytes},
  };
  for (const auto& [mapName, map] : byName) {
    if (mapName == name) return map;
  }
  return nullptr;
}

int CorvaneCtx::MapFd(std::string_view name) const {
  bpf_map* map = Map(name);
  return map == nullptr ? -1 : bpf_map__fd(map);
}

namespace {

// Opens the embedded object and readies it for loading: what options.configure
// asks for. Exits on failure with the message of a failed parse.
TupleflowObject openConfigured(const std::string& btfPath, const ProbeOptions& options) {
  auto object = LoadKProbeTupleflow(btfPath);
  if (!object) {
    logger::Errorf("Failed LoadKProbeTupleflow: {}", object.error());
    exitStartupFailure();
  }
  if (options.configure) options.configure(*object);
  return std::move(*object);
}

}  // namespace

CorvaneCtx InitCorvaneCtx(const ProbeOptions& options) {
  routeLibbpfOutput();

  if (auto set = setLimit(RLIMIT_NOFILE, kOpenFileLimit); !set) {
    logger::Errorf("failed to set temporary rlimit: {}", set.error());
    exitStartupFailure();
  }
  if (!KernelChargesBpfToMemcg()) {
    if (auto set = setLimit(RLIMIT_MEMLOCK, RLIM_INFINITY); !set) {
      logger::Errorf("failed to set temporary rlimit: {}", set.error());
      exitStartupFailure();
    }
  }

  auto kernelBtf = LoadKernelBtf();
  if (!kernelBtf) {
    logger::Errorf("Failed to load BTF spec: {}", kernelBtf.error());
    exitStartupFailure();
  }
  logger::Info("load BTF SPEC success");

  // CO-RE relocations resolve against the same kernel BTF file as loaded above.
  const std::string& btfPath = kernelBtf->path;
  TupleflowObject object = openConfigured(btfPath, options);
  TupleflowObject diagnosed;
  auto reopen = [&]() -> Expected<bpf_object*> {
    diagnosed = openConfigured(btfPath, options);
    return diagnosed.object();
  };
  if (auto loaded = LoadObject(object.object(), reopen); !loaded) {
    const LoadError& err = loaded.error();
    std::string refusal;
    if (err.verifier) refusal = fmt::format("Verifier error: {}\n", err.verifier->Detailed());
    logger::Errorf("Failed to load objects:: {}  {}", refusal, err.message);
    exitStartupFailure();
  }
  diagnosed.reset();

  CorvaneCtx ctx;
  ctx.Coll = std::move(object);
  if (options.attach) {
    ctx.Tracker = tupleflow::KprobeAttach(ctx.Coll, kernelBtf->types.get(),
                                          options.kprobeRows.value_or(tupleflow::kAttachRows));
  }
  return ctx;
}

void ExitCorvaneCtx(CorvaneCtx& ctx) noexcept {
  ctx.Tracker.Detach();
  ctx.Coll.reset();
}

}  // namespace corvane
