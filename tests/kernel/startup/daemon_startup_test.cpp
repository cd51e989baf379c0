// Start-up failures of the programs, each run once through the real program
// for its exact output and exit status. The child gets a private
// mount namespace with an empty /tmp (and empty identity directories), so the
// identity files it reads and its installation tree exist for it alone and
// nothing on the host changes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "base/unique_fd.h"
#include "testkit/cover.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out, err;
  int status = -1;
};

// What the child sets up in its private /tmp before it starts the program
// copied to /tmp/inst/bin: identity files and the installation's conf/.
struct Tree {
  std::string program = CORVANE_DAEMON;
  bool sn = true;
  bool rkey = true;
  std::optional<std::string> config;  // conf/cfg.json, absent when empty
  bool hideProc = false;              // an empty /proc: the executable's path is unknown
  bool mmdbKey = false;               // conf/mmdb.key of the fixture databases
  bool databases = false;             // conf/ipv4.mmdb and conf/ipv6.mmdb
  bool hideKernelBtf = false;         // empty places wherever the kernel's BTF may lie
};

// The configuration that sends the daemon's log to a file of the tree, so
// that only the console logger writes to the standard streams.
constexpr const char* kFileLogConfig = R"({"log_dir": "/tmp/inst/log/corvane.log"})";

// Child side: any failed step ends the child with 120 + step so that the
// parent tells set-up faults from the daemon's own statuses.
[[noreturn]] void prepareAndExec(const Tree& tree, int out, int err) {
  auto step = [](bool ok, int n) {
    if (!ok) ::_exit(120 + n);
  };
  step(::unshare(CLONE_NEWNS) == 0, 0);
  step(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 1);
  // The programs and fixtures come from the build and source trees, which may
  // themselves lie under /tmp.
  step(testkit::CoverKeeping("/tmp", "mode=1777", {CORVANE_SOURCE_DIR, CORVANE_BINARY_DIR}).empty(),
       2);
  // Identity files the host itself may have are hidden the same way.
  for (const char* dir : {"/etc/kelmo", "/app/system/plugin-mdata/kelmo"}) {
    if (fs::is_directory(dir)) step(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0, 7);
  }
  std::error_code ec;
  fs::create_directories("/tmp/inst/bin", ec);
  fs::create_directories("/tmp/inst/conf", ec);
  fs::create_directories("/tmp/inst/log", ec);
  const std::string copy = "/tmp/inst/bin/" + fs::path(tree.program).filename().string();
  step(fs::copy_file(tree.program, copy, ec), 3);
  try {
    if (tree.sn) {
      testkit::WriteFile("/tmp/.efuse_sn", "SN-STARTUP-TEST\n");
      step(::chmod("/tmp/.efuse_sn", 0644) == 0, 4);
    }
    if (tree.rkey) {
      testkit::WriteFile("/tmp/.efuse_rkey", "rkey\n");
      step(::chmod("/tmp/.efuse_rkey", 0600) == 0, 4);
    }
    if (tree.config) testkit::WriteFile("/tmp/inst/conf/cfg.json", *tree.config);
  } catch (...) {
    step(false, 5);
  }
  if (tree.mmdbKey) {
    step(fs::copy_file(FIXTURE_KEY_FILE, "/tmp/inst/conf/mmdb.key", ec), 8);
    step(::chmod("/tmp/inst/conf/mmdb.key", 0600) == 0, 8);
  }
  if (tree.databases) {
    for (const char* db : {"ipv4.mmdb", "ipv6.mmdb"}) {
      step(fs::copy_file(fs::path(FIXTURE_DATABASES) / db, fs::path("/tmp/inst/conf") / db, ec), 9);
    }
  }
  if (tree.hideKernelBtf) {
    // /sys/kernel/btf and the directories of the other places the loader tries.
    for (const char* dir : {"/sys/kernel/btf", "/boot", "/lib/modules", "/usr/lib/debug"}) {
      if (fs::is_directory(dir)) step(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0, 10);
    }
  }
  if (tree.hideProc) step(::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0, 6);
  ::dup2(out, 1);
  ::dup2(err, 2);
  char* argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>("1.2.3.4"), nullptr};
  ::execv(argv[0], argv);
  ::_exit(127);
}

Outcome run(const Tree& tree) {
  testkit::TempDir dir("corvane-startup-test");
  const std::string outPath = dir / "out", errPath = dir / "err";
  const UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const UniqueFd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out || !err)
    throw std::runtime_error("cannot create the output files in " + dir.path().string());
  const pid_t pid = ::fork();
  if (pid == 0) prepareAndExec(tree, out.Get(), err.Get());
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return {testkit::ReadFile(outPath), testkit::ReadFile(errPath),
          WIFEXITED(ws) ? WEXITSTATUS(ws) : -1};
}

class DaemonStartup : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  }
};

TEST_F(DaemonStartup, ConfigurationFailuresPrintTheirMessageAndExitWith1) {
  const auto missing = run({.config = std::nullopt});
  EXPECT_EQ(missing.out,
            "open config file failed, err:open /tmp/inst/conf/cfg.json: no such file or "
            "directory\n");
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.status, 1);

  const auto bad = run({.config = R"({"log_backup":"5"})"});
  EXPECT_EQ(bad.out,
            "parse config file failed, err:cannot unmarshal string into field Setting.log_backup "
            "of type int64\n");
  EXPECT_EQ(bad.err, "");
  EXPECT_EQ(bad.status, 1);
}

TEST_F(DaemonStartup, WithoutADeviceKeyStartUpFailsWithStatus2) {
  // The serial number alone: the device key is missing.
  const auto o = run({.rkey = false, .config = "{}"});
  EXPECT_EQ(o.out, "get rkey failed\n");
  EXPECT_EQ(o.err, "program init failed\n");
  EXPECT_EQ(o.status, 2);
}

// The console logger's fatal line on standard error: a local time stamp, then the message.
void ExpectConsoleLine(const std::string& err, const std::string& message) {
  static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, kStamp)) << err;
  EXPECT_EQ(err.substr(m.length()), message);
}

TEST_F(DaemonStartup, UnusableDatabaseEndsTheDaemonWithItsLineAndStatus1) {
  const auto o = run({.config = kFileLogConfig, .mmdbKey = true});
  ExpectConsoleLine(
      o.err,
      "locate init ipv4.mmdb failed: open /tmp/inst/conf/ipv4.mmdb: no such file or directory\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

TEST_F(DaemonStartup, ProbesThatCannotBeBroughtUpEndTheDaemonWithStatus255) {
  // The log on standard output, where the child's error-level line stays readable.
  const auto o = run(
      {.config = R"({"log_dir": "-"})", .mmdbKey = true, .databases = true, .hideKernelBtf = true});
  EXPECT_EQ(o.status, 255) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out,
              ::testing::ContainsRegex("\n[^\n]+: Failed to load BTF spec: no kernel BTF: "
                                       "/sys/kernel/btf/vmlinux: no such file or directory\n$"));
  EXPECT_THAT(o.out, ::testing::Not(::testing::HasSubstr("probe set")));
}

TEST_F(DaemonStartup, UnknownExecutablePathEndsEveryProgramWithStatus255) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime reads its options and checks for leaks through /proc,
  // which this case hides; the main build runs it.
  GTEST_SKIP() << "a sanitizer build needs /proc, which this case hides";
#endif
  // The console logger's line: a local time stamp, then the message.
  const std::string message =
      " get the path of the running executable failed! reason: readlink /proc/self/exe: no such "
      "file or directory\n";
  for (const char* program : {CORVANE_DAEMON, GAVREL_TOOL, LOCATE_TOOL}) {
    const auto o = run({.program = program, .config = "{}", .hideProc = true});
    EXPECT_TRUE(o.err.size() == 19 + message.size() && o.err.ends_with(message)) << o.err;
    EXPECT_EQ(o.out, "") << program;
    EXPECT_EQ(o.status, 255) << program;
  }
}

}  // namespace
}  // namespace corvane
