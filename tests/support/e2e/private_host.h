// End-to-end runs on the host's own kernel: the addresses of this run and a
// private network and mount namespace to run in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvane::e2e {

// The addresses of this run. The probes see every network namespace of the
// host, so a run picks n in 1..250 and uses 127.62.n.2 and 2001:db8:62:n::1 on
// the host's own side and 127.63.n.3 and 2001:db8:63:n::2 on the other; the
// host fixture networks (tests/kernel/e2e) place them in provinces 12 and 1
// with ISP n, so that other runs at the same time have rows of their own.
struct RunAddresses {
  uint32_t isp;
  std::string two, three, six1, six2;
};
const RunAddresses& Addr();

// Moves the process into network and mount namespaces of its own: private
// mounts, tmpfs over /tmp and /etc/kelmo (where the identity files go; a
// host's own files are hidden, not touched), the loopback up with this run's
// IPv6 addresses. Returns why that failed, or the empty text. Call it before
// any thread starts.
std::string EnterPrivateHost();

// Enters the private host before any test runs, once the bpf syscall proved
// usable. Register it with ::testing::AddGlobalTestEnvironment; tests skip
// with Problem() unless it is empty.
class PrivateHostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  static const std::string& Problem() { return problem(); }

 private:
  static std::string& problem();
};

}  // namespace corvane::e2e
