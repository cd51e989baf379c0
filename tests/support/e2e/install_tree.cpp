/*
 * Sets up and runs the daemon for end-to-end tests. InstallTree copies the daemon, databases and
 * key under its root, then Prepare and WriteConfig fill in the rest, and DaemonProcess forks the
 * installed binary with its output going to Output(). Install must come first, because Prepare's
 * permission change throws when conf/mmdb.key is missing. A DaemonProcess owns its child until
 * WaitForExit or Stop reaps it, and after that it holds -1.
 */
#include "e2e/install_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/local_isp.h"

namespace corvane::e2e {

void WriteFile(const fs::path& path, std::string_view content, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << content;
  out.close();
  // The stream is checked after close, so a failed final flush is reported too; chmod then sets
  // the exact mode, which the umask would otherwise trim.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  if (::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("chmod " + path.string() + ": " + std::strerror(errno));
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // When the file cannot be opened, the buffer yields nothing and the text stays empty.
  ss << in.rdbuf();
  return ss.str();
}

size_t CountOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Searching again from one past each match counts overlaps, so "aa" occurs 2 times in "aaa". An
  // empty `what` matches at every position, size plus one times.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void WriteIdentity(const fs::path& dir, std::string_view serial, std::string_view deviceKey) {
  // A leading space and the line end: the daemon trims both.
  WriteFile(dir / ".efuse_sn", " " + std::string(serial) + "\n", 0600);
  WriteFile(dir / ".efuse_rkey", deviceKey, 0600);
}

void InstallTree::Install(const fs::path& daemon, const fs::path& databaseDir,
                          const fs::path& keyFile) const {
  // Overwriting lets a second Install over the same root replace the earlier copies; a missing
  // source makes copy_file throw.
  constexpr auto overwrite = fs::copy_options::overwrite_existing;
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "conf");
  fs::copy_file(daemon, root_ / "bin/corvane", overwrite);
  for (const char* db : {"ipv4.mmdb", "ipv6.mmdb"}) {
    fs::copy_file(databaseDir / db, root_ / "conf" / db, overwrite);
  }
  fs::copy_file(keyFile, root_ / "conf/mmdb.key", overwrite);
}

void InstallTree::Prepare(uint32_t province, uint32_t isp) const {
  fs::create_directories(root_ / "log");
  fs::permissions(root_ / "conf/mmdb.key", fs::perms::owner_read | fs::perms::owner_write);
  const auto written =
      exceptflow::InitLocalIspInfo((root_ / "conf/local_isp.json").string(), 47, province, isp);
  if (!written) throw std::runtime_error(written.error().message);
}

void InstallTree::WriteConfig(std::string_view logLevel, std::string_view more) const {
  // Built by plain concatenation, so the log path, the level and `more` go in unescaped:
  // WriteConfig("info", ",\"x\":1") ends in "elapsed_time":1,"x":1}.
  WriteFile(root_ / "conf/cfg.json",
            R"({"log_dir":")" + Log().string() + R"(","log_backup":2,"log_level":")" +
                std::string(logLevel) + R"(","interval":1,"elapsed_time":1)" + std::string(more) +
                "}");
}

uint64_t InstallTree::StatusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // `field` includes its colon, and stoull skips the spaces and stops at " kB": "VmHWM:   2048
    // kB" gives 2048 × 1024 = 2097152.
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  throw std::runtime_error("no " + std::string(field) + " for process " + std::to_string(pid) +
                           " (has it ended?)");
}

DaemonProcess::DaemonProcess(const InstallTree& tree) {
  // Prepared before the fork: the child only calls what is safe there.
  const std::string output = tree.Output().string();
  const std::string program = (tree.Root() / "bin/corvane").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // In the child, stdout and stderr both go to the truncated output file; after a failed exec,
    // _exit(127) skips the atexit handlers copied from the test.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(program.c_str(), "corvane", nullptr);
    ::_exit(127);
  }
}

DaemonProcess& DaemonProcess::operator=(DaemonProcess&& other) noexcept {
  if (this != &other) {
    // The current child is stopped first so it is not left unreaped; the source is left at -1, so
    // its own Stop does nothing.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

int DaemonProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Cleared so that Stop and the destructor do not signal a reaped pid.
      pid_ = -1;
      return status;
    }
    // The deadline is checked only after a look, so a zero limit still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

uint64_t DaemonProcess::Stop() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  rusage usage{};
  // Waits with no limit; ru_maxrss is in kilobytes on Linux, hence the factor of 1024.
  const bool ended = ::wait4(pid_, nullptr, 0, &usage) == pid_;
  pid_ = -1;
  return ended ? static_cast<uint64_t>(usage.ru_maxrss) * 1024 : 0;
}

}  // namespace corvane::e2e
