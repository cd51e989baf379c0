// Whether this process may use the bpf syscall, for the kernel tests' skips.
#pragma once

#include <bpf/bpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvane::testing {

// Empty when the tests can run; otherwise why not.
inline std::string BpfUnavailableReason() {
  if (geteuid() != 0) return "needs root for the bpf syscall";
  const int fd = bpf_map_create(BPF_MAP_TYPE_ARRAY, "probe_env", 4, 4, 1, nullptr);
  if (fd < 0) return std::string("bpf syscall unavailable: ") + std::strerror(errno);
  close(fd);
  return {};
}

}  // namespace corvane::testing
