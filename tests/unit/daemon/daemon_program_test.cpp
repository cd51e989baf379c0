// The daemon program's command line and start-up failures, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace corvane {
namespace {

// Result of one run of the daemon: everything it wrote to standard output and standard error, and
// its exit code, or -1 when it did not exit normally, for example when it was killed by a signal.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Forks, and in the child points descriptors 1 and 2 at files in a fresh temporary directory, then
// executes the daemon binary at CORVANE_DAEMON; a failed exec leaves the child with status 127.
// The parent waits for the child and reads both files back before the directory is removed on
// return.
Outcome run(const std::vector<std::string>& args) {
  testkit::TempDir dir("corvane-daemon-test");
  const std::string outPath = dir / "out", errPath = dir / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    // argv[0] is the binary's full path, which is why kUsage and the expected error texts name
    // that path.
    argv.push_back(const_cast<char*>(CORVANE_DAEMON));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the argument list to end with a null pointer.
    argv.push_back(nullptr);
    ::execv(CORVANE_DAEMON, argv.data());
    ::_exit(127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return {testkit::ReadFile(outPath), testkit::ReadFile(errPath),
          WIFEXITED(ws) ? WEXITSTATUS(ws) : -1};
}

// The usage text names the program by the path it was started with.
const std::string kUsage =
    std::string("Usage of ") + CORVANE_DAEMON + ":\n  -v\tshow version and exit\n";

TEST(DaemonProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // -v prints the banner to stdout with status 0, ignoring the words after it, -x included. -h
  // prints the usage to stderr, also with status 0. An unknown flag or a bad boolean value prints
  // one error line and the usage, with status 2.
  const Case cases[] = {
      {{"-v", "whatever", "-x"},
       "======== corvane_monitor ========\nVersion:\t0.0.0.1\nBuildDate:\t2022-10-17_00:00:00\n",
       "",
       0},
      {{"-h"}, "", kUsage, 0},
      {{"-x"}, "", "flag provided but not defined: -x\n" + kUsage, 2},
      {{"-v=maybe"}, "", "invalid boolean value \"maybe\" for -v: parse error\n" + kUsage, 2},
  };
  for (const auto& c : cases) {
    const auto o = run(c.args);
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_EQ(o.status, c.status) << c.args[0];
  }
}

TEST(DaemonProgram, WithoutASerialNumberStartUpFailsWithStatus2) {
  for (const char* p :
       {"/etc/kelmo/.efuse_sn", "/tmp/.efuse_sn", "/app/system/plugin-mdata/kelmo/.efuse_sn"}) {
    // With a serial file present, start-up would get past the serial lookup, so the expected
    // failure could not happen.
    if (std::filesystem::exists(p)) GTEST_SKIP() << "this machine has a serial number at " << p;
  }
  const auto o = run({});
  // The serial failure goes to stdout, while the init failure goes to stderr.
  EXPECT_EQ(o.out, "get sn failed\n");
  EXPECT_EQ(o.err, "program init failed\n");
  EXPECT_EQ(o.status, 2);
}

}  // namespace
}  // namespace corvane
