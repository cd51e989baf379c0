/*
 * Tests ReadFirstCandidate on candidate lists inside a temporary directory, and the fixed lists
 * from SnCandidates and RKeyCandidates. The tests show that candidates are tried in order and the
 * first one that can be read wins, even when it is empty. Its content is trimmed of ASCII and
 * Unicode white space at both ends, with inner blanks kept. When none can be read, the last
 * candidate's error comes back. A trusted-only candidate is passed over unless it is a regular
 * file of the given owner that neither group nor others may write.
 */
#include "corvane/daemon/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace corvane::identity {
namespace {

namespace fs = std::filesystem;

class IdentityFiles : public testing::Test {
 public:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("identity_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    // The temporary stream is closed at the end of this statement, before chmod sets the mode.
    std::ofstream(Path(name), std::ios::binary) << content;
    ::chmod(Path(name).c_str(), mode);
  }

 private:
  fs::path dir_;
};

TEST_F(IdentityFiles, FirstReadableCandidateWinsAndIsTrimmed) {
  struct Case {
    std::string name;
    std::function<void(const IdentityFiles&)> setup;
    std::string want;
  };
  // An existing empty file gives "" and stops the search, so "b" is never read.
  const std::vector<Case> cases = {
      {"blanks and line end around the serial",
       [](const IdentityFiles& f) { f.Write("a", " ABC123\n"); }, "ABC123"},
      {"empty first file wins over a later one",
       [](const IdentityFiles& f) {
         f.Write("a", "");
         f.Write("b", "SN-FROM-B");
       },
       ""},
      {"white space only gives the empty text",
       [](const IdentityFiles& f) {
         f.Write("a", "\t \r\n\u3000");
         f.Write("b", "SN-FROM-B");
       },
       ""},
      {"only the last candidate exists", [](const IdentityFiles& f) { f.Write("c", "KEY-C\n"); },
       "KEY-C"},
      {"unicode white space trimmed, inner blanks kept",
       [](const IdentityFiles& f) { f.Write("b", "\u00a0\u2003SN 42\u3000\r\n"); }, "SN 42"},
      {"a directory is unreadable, the next candidate is tried",
       [](const IdentityFiles& f) {
         fs::create_directory(f.Path("a"));
         f.Write("b", "SN-B");
       },
       "SN-B"},
  };
  for (const auto& c : cases) {
    // All cases share one directory, so SetUp runs again to start each case from an empty one.
    SetUp();
    c.setup(*this);
    // A candidate given only a path is not trusted-only, so no ownership or mode check applies to
    // it.
    const std::vector<IdentityCandidate> candidates = {{Path("a")}, {Path("b")}, {Path("c")}};
    auto got = ReadFirstCandidate(candidates);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(IdentityFiles, NoReadableCandidateGivesTheLastError) {
  const std::vector<IdentityCandidate> candidates = {{Path("a")}, {Path("b")}, {Path("c")}};
  auto got = ReadFirstCandidate(candidates);
  ASSERT_FALSE(got);
  // The errors of "a" and "b" are dropped; only the last one is reported, in the form "open
  // <path>: no such file or directory".
  EXPECT_EQ(got.error().message, "open " + Path("c") + ": no such file or directory");
}

// A candidate in a world-writable directory is read only when it is a regular
// file of its trusted owner that nobody else may write.
TEST_F(IdentityFiles, TrustedOnlyCandidateRejectsPlantedFiles) {
  const uid_t me = ::geteuid();
  struct Case {
    std::string name;
    std::function<void(const IdentityFiles&)> plant;
    uid_t owner;
    std::string want;
  };
  // "tmp" is trusted-only, owned by this process's user, or by another uid in one case, and "next"
  // is an ordinary candidate. A result of "NEXT" means "tmp" was passed over and the search went
  // on rather than failing.
  const std::vector<Case> cases = {
      {"regular file of the owner, 0644", [](const IdentityFiles& f) { f.Write("tmp", "T\n"); }, me,
       "T"},
      {"read-only regular file, 0400", [](const IdentityFiles& f) { f.Write("tmp", "T", 0400); },
       me, "T"},
      {"symbolic link to a private file",
       [](const IdentityFiles& f) {
         // The link's target is a private regular file of the same owner, yet the result is
         // "NEXT", so the link itself is refused.
         f.Write("secret", "PRIVATE", 0600);
         fs::create_symlink(f.Path("secret"), f.Path("tmp"));
       },
       me, "NEXT"},
      {"group-writable", [](const IdentityFiles& f) { f.Write("tmp", "T", 0664); }, me, "NEXT"},
      {"world-writable", [](const IdentityFiles& f) { f.Write("tmp", "T", 0646); }, me, "NEXT"},
      {"owned by someone else", [](const IdentityFiles& f) { f.Write("tmp", "T"); }, me + 1,
       "NEXT"},
      {"FIFO (must not block)",
       [](const IdentityFiles& f) { ASSERT_EQ(::mkfifo(f.Path("tmp").c_str(), 0644), 0); }, me,
       "NEXT"},
      {"directory", [](const IdentityFiles& f) { fs::create_directory(f.Path("tmp")); }, me,
       "NEXT"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.plant(*this);
    Write("next", "NEXT\n");
    // The fields are path, trusted-only and owner.
    const std::vector<IdentityCandidate> candidates = {{Path("tmp"), true, c.owner},
                                                       {Path("next")}};
    auto got = ReadFirstCandidate(candidates);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(IdentityFiles, TrustRuleAppliesOnlyToTrustedOnlyCandidates) {
  // Mode 0664 is accepted for an ordinary candidate. The same file as the only, trusted-only
  // candidate leaves nothing readable, so the call fails.
  Write("a", "GROUP-WRITABLE", 0664);
  const std::vector<IdentityCandidate> candidates = {{Path("a")}};
  auto got = ReadFirstCandidate(candidates);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "GROUP-WRITABLE");

  const std::vector<IdentityCandidate> onlyTrusted = {{Path("a"), true, ::geteuid()}};
  EXPECT_FALSE(ReadFirstCandidate(onlyTrusted));
}

TEST(IdentityCandidates, SerialLooksUnderEtcFirstDeviceKeyUnderTmpFirst) {
  const auto paths = [](std::span<const IdentityCandidate> list) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& c : list) out.emplace_back(c.path, c.trustedOnly);
    return out;
  };
  using V = std::vector<std::pair<std::string, bool>>;
  // For the serial, the /etc path comes first and the /tmp path, which is trusted-only, second.
  // For the rkey, the /tmp path comes first. Every candidate's owner is uid 0.
  EXPECT_EQ(paths(SnCandidates()), (V{{"/etc/kelmo/.efuse_sn", false},
                                      {"/tmp/.efuse_sn", true},
                                      {"/app/system/plugin-mdata/kelmo/.efuse_sn", false}}));
  EXPECT_EQ(paths(RKeyCandidates()), (V{{"/tmp/.efuse_rkey", true},
                                        {"/etc/kelmo/.efuse_rkey", false},
                                        {"/app/system/plugin-mdata/kelmo/.efuse_rkey", false}}));
  for (const auto& c : SnCandidates()) EXPECT_EQ(c.owner, 0u);
  for (const auto& c : RKeyCandidates()) EXPECT_EQ(c.owner, 0u);
}

}  // namespace
}  // namespace corvane::identity
