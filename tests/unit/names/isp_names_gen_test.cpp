// The build step that compiles the ISP name table: names must be UTF-8 in
// its strict sense, or the build stops at the file and line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "testkit/temp_dir.h"

namespace corvane {
namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome Generate(const testkit::TempDir& dir, const std::string& table) {
  const std::string in = dir / "names.tsv", out = dir / "names.cpp", err = dir / "err";
  testkit::WriteFile(in, table);
  const std::string cmd =
      std::string(ISP_NAMES_GEN) + " '" + in + "' '" + out + "' 2>'" + err + "'";
  const int ws = std::system(cmd.c_str());
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, testkit::ReadFile(err)};
}

TEST(IspNamesGen, NamesThatAreNotStrictUtf8StopTheBuild) {
  testkit::TempDir dir("isp-names-gen");
  const Outcome good = Generate(dir, "0\t未知\n1\t电信\n2\t\U0010FFFF\n");
  EXPECT_EQ(good.status, 0) << good.err;

  for (const std::string& bad : {
           std::string("\xE0\x80\x80"),      // overlong
           std::string("\xED\xA0\x80"),      // surrogate
           std::string("\xF4\x90\x80\x80"),  // above U+10FFFF
           std::string("\xE7\x94"),          // cut short
       }) {
    const Outcome o = Generate(dir, "0\t未知\n1\tx" + bad + "\n");
    EXPECT_EQ(o.status, 1) << testing::PrintToString(bad);
    EXPECT_EQ(o.err, dir / "names.tsv" + ":2: name is not valid UTF-8\n")
        << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace corvane
