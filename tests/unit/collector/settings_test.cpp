// Settings from the configuration file and the flags.
#include "corvane-collector/settings.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace corvane::fleet {
namespace {

TEST(CollectorSettings, FlagsOverTheFileOverDefaults) {
  testkit::TempDir dir;
  testkit::WriteFile(
      dir / "c.json",
      R"({"listen":"0.0.0.0:9000","database":"postgresql:///a","raw_retention_days":7})");
  const std::string file = dir / "c.json";
  std::vector<std::string_view> args{"--config", file, "--database", "postgresql:///b"};
  auto s = LoadSettings(args);
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(s->listen, "0.0.0.0:9000");
  EXPECT_EQ(s->database, "postgresql:///b");
  EXPECT_EQ(s->rawRetentionDays, 7);
  EXPECT_EQ(s->maxBodyBytes, 8 << 20);

  struct Bad {
    std::vector<std::string_view> args;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{
           {{"--listen", "127.0.0.1:80"}, "no database"},
           {{"--database", "x", "--listen", "nowhere"}, "not ADDR:PORT"},
           {{"--database", "x", "--listen", "h:70000"}, "no valid port"},
           {{"--database"}, "needs a value"},
           {{"--verbose"}, "unknown argument"},
           {{"--config", "/nonexistent/c.json"}, "/nonexistent/c.json"},
       }) {
    auto r = LoadSettings(b.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find(b.error), std::string::npos) << r.error().what();
  }
  testkit::WriteFile(dir / "bad.json", R"({"database":"x","batch_max_reports":0})");
  const std::string bad = dir / "bad.json";
  std::vector<std::string_view> badArgs{"--config", bad};
  auto r = LoadSettings(badArgs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("batch_max_reports 0"), std::string::npos) << r.error().what();

  auto v6 = ParseListen("[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
}

}  // namespace
}  // namespace corvane::fleet
