// The daemon's world for end-to-end runs: an installation tree (bin/, conf/,
// log/), the device identity files, the configuration, and the daemon's
// process. Shared by the host and the guest end-to-end tests and the memory
// benchmarks; failures throw std::runtime_error (a broken setup, not a finding).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::e2e {

namespace fs = std::filesystem;

// The identity every end-to-end run gives its device.
inline constexpr const char* kSerial = "E2E<SN>&1";
inline constexpr const char* kDeviceKey = "e2e-device-key-must-stay-secret";

// Writes `content` to `path` (its folders created) and gives it `mode`.
void WriteFile(const fs::path& path, std::string_view content, mode_t mode = 0644);
// The whole file, or the empty text when it cannot be read.
std::string ReadFile(const fs::path& path);
// How often `what` occurs in `text`, overlaps included.
size_t CountOf(std::string_view text, std::string_view what);

// Writes the serial number and device key files into `dir` (one of the
// places the daemon looks in), mode 0600.
void WriteIdentity(const fs::path& dir, std::string_view serial = kSerial,
                   std::string_view deviceKey = kDeviceKey);

class InstallTree {
 public:
  explicit InstallTree(fs::path root) : root_(std::move(root)) {}

  const fs::path& Root() const { return root_; }
  fs::path Log() const { return root_ / "log/corvane.log"; }
  // Where the daemon's standard output and error go.
  fs::path Output() const { return root_ / "log/stdout.txt"; }

  // Copies the daemon, both databases (ipv4.mmdb, ipv6.mmdb from
  // `databaseDir`) and the key file into place, overwriting earlier copies.
  void Install(const fs::path& daemon, const fs::path& databaseDir, const fs::path& keyFile) const;
  // Creates log/, makes conf/mmdb.key private, and records the host's own
  // network: country 47, `province`, `isp`.
  void Prepare(uint32_t province, uint32_t isp) const;
  // conf/cfg.json logging to Log() at `logLevel`; `more`: further members,
  // each with a leading comma.
  void WriteConfig(std::string_view logLevel = "debug", std::string_view more = "") const;

  // The daemon's "VmHWM:"-style field of /proc/<pid>/status, in bytes.
  static uint64_t StatusBytes(pid_t pid, std::string_view field);

 private:
  fs::path root_;
};

// The installed daemon's process: started with its output in Output(),
// stopped (SIGTERM) and reaped with the object unless it ended before.
class DaemonProcess {
 public:
  DaemonProcess() = default;
  explicit DaemonProcess(const InstallTree& tree);
  ~DaemonProcess() { Stop(); }
  DaemonProcess(DaemonProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  DaemonProcess& operator=(DaemonProcess&& other) noexcept;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // Waits up to `limit` (at least one look) for the daemon to end: its wait
  // status (the process is then gone), or -1 while it still runs.
  int WaitForExit(std::chrono::milliseconds limit);
  // SIGTERM and wait for the end. Returns the most memory the process held
  // resident over its life (the kernel's maxrss of the child, its final
  // report included), in bytes; 0 when it was not running.
  uint64_t Stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::e2e
