#include "e2e/private_host.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "probe_env.h"
#include "testkit/cover.h"

namespace corvane::e2e {

const RunAddresses& Addr() {
  static const RunAddresses a = [] {
    const uint32_t n = static_cast<uint32_t>(::getpid() % 250 + 1);
    const std::string dec = std::to_string(n);
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%x", n);
    return RunAddresses{n, "127.62." + dec + ".2", "127.63." + dec + ".3",
                        std::string("2001:db8:62:") + hex + "::1",
                        std::string("2001:db8:63:") + hex + "::2"};
  }();
  return a;
}

std::string EnterPrivateHost() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  // Mounts made here stay here.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  // The daemon, the fixtures and the key are copied from the build and
  // source trees after this, and those may lie under /tmp themselves.
  for (const char* dir : {"/tmp", "/etc/kelmo"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    if (std::string why =
            testkit::CoverKeeping(dir, "mode=1777", {CORVANE_SOURCE_DIR, CORVANE_BINARY_DIR});
        !why.empty()) {
      return why;
    }
  }
  // The addresses are usable at once with duplicate address detection off,
  // through lo's accept_dad (the sysctl of the namespace that opens it): the
  // guests' busybox `ip` takes no `nodad`.
  {
    std::ofstream dad("/proc/sys/net/ipv6/conf/lo/accept_dad");
    dad << "0\n";
    dad.close();
    if (!dad) return "cannot set accept_dad of lo to 0";
  }
  for (const std::string& command :
       {std::string("ip link set lo up"), "ip -6 addr add " + Addr().six1 + "/128 dev lo",
        "ip -6 addr add " + Addr().six2 + "/128 dev lo"}) {
    if (std::system(command.c_str()) != 0) return "failed: " + command;
  }
  return {};
}

std::string& PrivateHostEnvironment::problem() {
  static std::string why = "not set up";
  return why;
}

void PrivateHostEnvironment::SetUp() {
  problem() = testing::BpfUnavailableReason();
  if (problem().empty()) problem() = EnterPrivateHost();
}

}  // namespace corvane::e2e
