// Location databases replaced under a running daemon: the pair in use changes
// only when the new files are whole and open; anything else keeps the old pair.
#include "corvane/daemon/database_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/locate/locate.h"
#include "fixture_db.h"
#include "testkit/log_capture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using locate::OpenDatabases;
using locate::testing::BuildDb;
using locate::testing::DbOptions;
using testkit::LogFile;
using testkit::Messages;
using Outcome = DatabaseWatch::Outcome;

// Two builds of the databases that place the same addresses in different provinces.
class DatabaseReload : public ::testing::Test {
 protected:
  // Builds two encrypted databases once for the whole suite. Both use the shared key mmdb.key in
  // the suite directory, which SetUp copies. Each database carries both test addresses: "old"
  // places them in provinces 12 and 1, "new" in 3 and 4. BuildDb returns the base path, and ".enc"
  // names the encrypted file.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("reload-test");
    DbOptions o;
    o.encrypt = true;
    oldDb_ = BuildDb(*dir_, "old", R"({"networks": [
      {"network": "127.0.0.2/32", "record": {"country": 47, "prov": 12, "isp": 1}},
      {"network": "2001:db8::1/128", "record": {"country": 47, "prov": 1, "isp": 2}}]})",
                     o) +
             ".enc";
    newDb_ = BuildDb(*dir_, "new", R"({"networks": [
      {"network": "127.0.0.2/32", "record": {"country": 47, "prov": 3, "isp": 5}},
      {"network": "2001:db8::1/128", "record": {"country": 47, "prov": 4, "isp": 6}}]})",
                     o) +
             ".enc";
  }
  // Removes the suite directory with every conf directory under it.
  static void TearDownTestSuite() { delete dir_; }

  // Each test gets its own conf-N directory, so replacements made in one test never reach the
  // next. The same "old" file serves as both ipv4.mmdb and ipv6.mmdb. Take() drains the log, so
  // assertions see only messages logged during the test.
  void SetUp() override {
    conf_ = dir_->path() / ("conf-" + std::to_string(++installs_));
    fs::create_directories(conf_);
    install(oldDb_, "ipv4.mmdb");
    install(oldDb_, "ipv6.mmdb");
    fs::copy_file(dir_->path() / "mmdb.key", key());
    auto opened = locate::Init(v4(), v6(), key());
    ASSERT_TRUE(opened) << opened.error().message;
    opened_.emplace(std::move(*opened));
    LogFile::Get().Take();
  }

  // Puts a database in place the way a deployment should: a new file renamed over the old.
  void install(const std::string& from, const std::string& name) {
    // Copying to a side name and then renaming means the watcher never sees a partly written
    // ipv4.mmdb or ipv6.mmdb. A rename within one directory replaces the target in a single step.
    const fs::path tmp = conf_ / (name + ".new");
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, conf_ / name);
  }
  std::string v4() const { return (conf_ / "ipv4.mmdb").string(); }
  std::string v6() const { return (conf_ / "ipv6.mmdb").string(); }
  std::string key() const { return (conf_ / "mmdb.key").string(); }

  // A watch of this test's files, holding the pair opened at its start.
  DatabaseWatch watchFor(std::chrono::milliseconds settle) {
    // Moves the opened pair out of opened_, so call this at most once per test.
    return DatabaseWatch(std::move(*opened_), v4(), v6(), key(), settle);
  }

  // The provinces of the two test addresses in the pair in use.
  static std::pair<uint32_t, uint32_t> provinces(const DatabaseWatch& watch) {
    auto a = watch.Current().Lookup("127.0.0.2");
    auto b = watch.Current().Lookup("2001:db8::1");
    EXPECT_TRUE(a && b);
    // A failed lookup gives province 0, and EXPECT_TRUE above has already recorded the failure.
    return {a ? a->Prov : 0, b ? b->Prov : 0};
  }

  // Static members are shared by every test of the suite and set once in SetUpTestSuite.
  static inline testkit::TempDir* dir_ = nullptr;
  static inline std::string oldDb_, newDb_;
  static inline int installs_ = 0;
  fs::path conf_;
  std::optional<locate::Databases> opened_;
};

// Nothing has changed since the pair was opened, so the first check is Unchanged with provinces
// (12, 1). Replacing both files gives Reloaded and (3, 4), the next check is Unchanged again, and
// exactly one reload has been counted.
TEST_F(DatabaseReload, ReplacedPairIsUsedFromTheNextCheck) {
  DatabaseWatch watch = watchFor(20ms);
  EXPECT_EQ(watch.Check(), Outcome::Unchanged);
  EXPECT_EQ(provinces(watch), std::make_pair(12u, 1u));
  const OpenDatabases before = watch.Current().Figures();

  install(newDb_, "ipv4.mmdb");
  install(newDb_, "ipv6.mmdb");
  EXPECT_EQ(watch.Check(), Outcome::Reloaded);
  EXPECT_EQ(provinces(watch), std::make_pair(3u, 4u));
  EXPECT_EQ(watch.Check(), Outcome::Unchanged);
  EXPECT_EQ(watch.Reloads(), 1u);

  const OpenDatabases after = watch.Current().Figures();
  // GE rather than GT because the first load and the reload can fall within the same second.
  EXPECT_GE(after.LoadedUnix, before.LoadedUnix);
  EXPECT_GT(after.Ipv4BuildEpoch, 0u);
  const auto info = Messages(LogFile::Get().Take(), "info");
  // The info line carries the build epochs of both files before and after the reload.
  const std::string line = fmt::format(
      "location databases reloaded: ipv4.mmdb build epoch {} -> {}, ipv6.mmdb build epoch {} -> {}",
      before.Ipv4BuildEpoch, after.Ipv4BuildEpoch, before.Ipv6BuildEpoch, after.Ipv6BuildEpoch);
  EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;

  // One file alone changing counts as well.
  install(oldDb_, "ipv6.mmdb");
  // Only ipv6.mmdb went back to "old", so the pair becomes (3, 1): the new ipv4 with the old ipv6.
  EXPECT_EQ(watch.Check(), Outcome::Reloaded);
  EXPECT_EQ(provinces(watch), std::make_pair(3u, 1u));
}

// Each case breaks one file and expects Failed, one more failure counted, the old provinces (12,
// 1) still served, and exactly one error line whose reason starts with the file's name. A second
// check on the same broken files must be Unchanged. Restoring the saved content then gives
// Reloaded.
TEST_F(DatabaseReload, DamagedReplacementKeepsTheOpenPair) {
  DatabaseWatch watch = watchFor(20ms);
  struct Case {
    const char* name;
    std::string file;     // replaced in conf
    std::string content;  // its new content
    std::string error;    // start of the logged reason
  };
  // Replacing only the key makes the unchanged databases unreadable. The reason names ipv4.mmdb,
  // whose reader could not be created.
  const Case cases[] = {
      {"not a database", "ipv6.mmdb", std::string(64, 'x'), "ipv6.mmdb: "},
      {"cut short", "ipv4.mmdb", testkit::ReadFile(newDb_).substr(0, 37), "ipv4.mmdb: "},
      {"empty", "ipv4.mmdb", "", "ipv4.mmdb: "},
      {"another key", "mmdb.key", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n0123456789abcdef\n",
       "ipv4.mmdb: create reader failed"},
  };
  // Failures() accumulates over the life of the watch, so the expected count runs on across the
  // cases.
  uint64_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (conf_ / c.file).string();
    const std::string good = testkit::ReadFile(path);
    testkit::WriteFile(path, c.content);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(watch.Check(), Outcome::Failed);
    EXPECT_EQ(watch.Failures(), ++failures);
    EXPECT_EQ(provinces(watch), std::make_pair(12u, 1u));
    const auto errors = Messages(LogFile::Get().Take(), "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(
        "location databases not reloaded, the open ones stay in use: " + c.error))
        << errors[0];
    // The same broken files are not tried (and logged) again on every cycle.
    EXPECT_EQ(watch.Check(), Outcome::Unchanged);
    EXPECT_EQ(watch.Failures(), failures);
    testkit::WriteFile(path, good);
    // The restored content differs from the broken one, so it counts as a change and is reloaded.
    EXPECT_EQ(watch.Check(), Outcome::Reloaded);
  }
}

// A writer thread rewrites ipv4.mmdb in place, not through a rename. A check made while it is
// still writing must return Unsettled and keep (12, 1). After the writer finishes, the next check
// reloads without counting a failure, giving (3, 1): new ipv4, old ipv6.
TEST_F(DatabaseReload, FileStillBeingWrittenIsNotOpened) {
  DatabaseWatch watch = watchFor(150ms);
  const std::string content = testkit::ReadFile(newDb_);
  std::atomic<bool> started = false;
  // Written in place, in pieces, over about a second.
  std::thread writer([&] {
    std::FILE* f = std::fopen(v4().c_str(), "wb");
    // size/20+1 times 20 exceeds size, so there are at most 20 pieces. For example, 1000 bytes
    // give pieces of 51 bytes, 20 writes in all, the last one 31 bytes, about one second at 50 ms
    // each.
    const std::size_t piece = content.size() / 20 + 1;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      std::fwrite(content.data() + at, 1, std::min(piece, content.size() - at), f);
      std::fflush(f);
      // Set only after the first piece has been flushed, so the check below sees a partly written
      // file.
      started = true;
      std::this_thread::sleep_for(50ms);
    }
    std::fclose(f);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(watch.Check(), Outcome::Unsettled);
  EXPECT_EQ(provinces(watch), std::make_pair(12u, 1u));
  writer.join();
  EXPECT_EQ(watch.Check(), Outcome::Reloaded);
  EXPECT_EQ(watch.Failures(), 0u);
  EXPECT_EQ(provinces(watch), std::make_pair(3u, 1u));
}

}  // namespace
}  // namespace corvane
