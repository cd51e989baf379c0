#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/common.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;

TEST(InstallPaths, CleansTextually) {
  struct Case {
    std::string_view dir, suffix, want;
  };
  const Case cases[] = {
      {"/opt/x/bin", "/../conf/ipv4.mmdb", "/opt/x/conf/ipv4.mmdb"},
      {"/opt/x/bin", "/../log/exceptional_flow.log", "/opt/x/log/exceptional_flow.log"},
      {"/", "/../conf/ipv4.mmdb", "/conf/ipv4.mmdb"},  // ".." of "/" is "/"
      {"/bin", "/../../../conf/cfg.json", "/conf/cfg.json"},
      {"/opt//x/./bin/", "/../conf/ipv6.mmdb", "/opt/x/conf/ipv6.mmdb"},
      {"/opt/x/bin", "", "/opt/x/bin"},
      {"/opt/x/bin", "/./../bin/../../y", "/opt/y"},
      {"/opt/x/bin", "/..", "/opt/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveInstallPath(c.dir, c.suffix), c.want) << c.dir << " + " << c.suffix;
  }
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/../.."), "..");
}

TEST(InstallPaths, ProgramDirectoryIsTheExecutablesDirectory) {
  EXPECT_EQ(DirName("/opt/x/bin/corvane"), "/opt/x/bin");
  EXPECT_EQ(DirName("/corvane"), "/");
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_EQ(fs::path(*self), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(ProcessSelfPath(), fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(Ipv4DbFile(), fs::path(ProcessSelfPath()).parent_path().string() + "/conf/ipv4.mmdb");
}

TEST(InstallPaths, UnknownExecutablePathIsAnErrorWithTheProgramsLine) {
  const Expected<std::string> failed = MakeError("readlink /proc/self/exe: permission denied");
  const auto paths = InstallPaths::ForExecutable(failed);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message,
            "get the path of the running executable failed! reason: readlink /proc/self/exe: "
            "permission denied");

  const auto found = InstallPaths::ForExecutable(std::string("/opt/x/bin/corvane"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->programDir, "/opt/x/bin");
  EXPECT_EQ(found->mmdbKey, "/opt/x/conf/mmdb.key");
  EXPECT_EQ(found->exceptionalFlowDump, "/opt/x/log/exceptional_flow.log");
}

std::string RunAndCapture(const std::string& program) {
  std::string out;
  FILE* p = ::popen(program.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<failed>";
  return out;
}

// A copy of a real program in an installation tree, started through a
// symbolic link elsewhere: paths follow the real file, not the link.
TEST(InstallPaths, ProgramStartedThroughSymlinkUsesTheRealDirectory) {
  const fs::path root = fs::canonical(fs::temp_directory_path()) /
                        ("install_paths_test." + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "opt/x/bin");
  fs::create_directories(root / "elsewhere/bin");
  const fs::path real = root / "opt/x/bin/print_install_paths";
  fs::copy_file(PRINT_INSTALL_PATHS, real);
  fs::create_symlink(real, root / "elsewhere/bin/run");

  const std::string x = (root / "opt/x").string();
  const std::string want = x + "/bin\n" + x + "/conf/ipv4.mmdb\n" + x + "/conf/ipv6.mmdb\n" + x +
                           "/conf/cfg.json\n" + x + "/conf/mmdb.key\n" + x +
                           "/conf/local_isp.json\n" + x + "/log/exceptional_flow.log\n";
  EXPECT_EQ(RunAndCapture((root / "elsewhere/bin/run").string()), want);
  // Started through a path with ".." in it, from another working directory.
  EXPECT_EQ(
      RunAndCapture("cd / && " + (root / "elsewhere/../opt/x/bin/print_install_paths").string()),
      want);
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::common
