// The rotating writer against a real scratch directory, with its clock pinned so
// that backup names and the age limit are predictable.
#include "logger/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace corvane::logger {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::WriteFile;

// One megabyte in bytes; a writer built with maxSizeMB 1 caps each file at exactly this many
// bytes, 1048576.
constexpr int64_t kMB = 1048576;
// The pinned clock value for every writer built by Make; backup names keep only milliseconds, so
// the 456 microseconds never appear in an expected name.
const system_clock::time_point kNow =
    sys_days{2024y / 9 / 29} + 2h + 33min + 22s + 123ms + 456us;  // "2024-09-29T02-33-22.123"

// Sorts the bare file names so that ElementsAre checks do not depend on the order the directory is
// listed in.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Stamp(system_clock::time_point t) {
  // The writer's own name, less directory, stem and extension.
  const std::string name = RotatingWriter::BackupName("x.l", t);
  // BackupName("x.l", t) yields "x-" + stamp + ".l", so cutting two characters from the front and
  // two from the back leaves the stamp alone, e.g. 2024-09-29T02-33-22.123 for kNow.
  return name.substr(2, name.size() - 4);
}

// Each test gets app.log inside its own scratch directory, and the clock reads now_, which a test
// may move forward between writes.
class RotatingWriterTest : public ::testing::Test {
 protected:
  // Fixing the umask makes the file and directory modes checked below independent of the
  // environment the tests run in; TearDown puts the old mask back.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // A maxBackups of zero leaves backups alone, as the age test shows by keeping every young backup
  // while only maxAgeDays is set.
  std::unique_ptr<RotatingWriter> Make(int64_t maxSizeMB, int64_t maxBackups = 0,
                                       int64_t maxAgeDays = 0) {
    // The clock lambda captures this, so a writer made here must not outlive the fixture.
    return std::make_unique<RotatingWriter>(RotatingWriterOptions{
        .filename = log_,
        .maxSizeMB = maxSizeMB,
        .maxBackups = maxBackups,
        .maxAgeDays = maxAgeDays,
        .now = [this] { return now_.load(); },
    });
  }

  TempDir dir_;
  // Declared after dir_ so the scratch directory exists before its path is joined; members
  // initialise in declaration order.
  const std::string log_ = dir_ / "app.log";
  // Atomic so a test can store a new time while the writer reads the clock.
  std::atomic<system_clock::time_point> now_{kNow};
  mode_t oldMask_ = 0;
};

// The stamp goes before the last extension of the final path component: the dot in the directory
// /a.b is not an extension, and for trace.tar.gz only .gz counts as one.
TEST(BackupName, StemUtcStampExtension) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"/var/log/corvane.log", "/var/log/corvane-2024-09-29T02-33-22.123.log"},
      {"corvane.log", "corvane-2024-09-29T02-33-22.123.log"},
      {"/a.b/noext", "/a.b/noext-2024-09-29T02-33-22.123"},
      {"/d/trace.tar.gz", "/d/trace.tar-2024-09-29T02-33-22.123.gz"},
      {"/top.log", "/top-2024-09-29T02-33-22.123.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RotatingWriter::BackupName(c.file, kNow), c.want);
  }
}

TEST_F(RotatingWriterTest, SizeLimitInMegabytes) {
  EXPECT_EQ(Make(10)->limit(), 10 * kMB);
  // A size of zero does not mean unlimited; it falls back to 100 MB.
  EXPECT_EQ(Make(0)->limit(), 100 * kMB);
}

TEST_F(RotatingWriterTest, LineAboveLimitIsRefusedAndNothingIsCreated) {
  auto w = Make(1);
  // One byte over the limit cannot fit even in an empty file, so Write refuses it without creating
  // the file, and the message gives both byte counts.
  const auto r = w->Write(std::string(kMB + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_THAT(Names(dir_), IsEmpty());
  // A line of exactly the limit fits into an empty file.
  ASSERT_TRUE(w->Write(std::string(kMB, 'y')));
  // The limit is inclusive: kMB bytes into an empty file are accepted without rotating.
  EXPECT_EQ(std::filesystem::file_size(log_), static_cast<uintmax_t>(kMB));
  EXPECT_THAT(Names(dir_), ElementsAre("app.log"));
}

TEST_F(RotatingWriterTest, NewFileAndDirectoriesGetRestrictedModes) {
  const std::string nested = dir_ / "a/b/app.log";
  // No clock is given; this test never rotates, so no backup name depends on it.
  RotatingWriter w(RotatingWriterOptions{.filename = nested, .maxSizeMB = 1, .now = {}});
  ASSERT_TRUE(w.Write("line\n"));
  EXPECT_EQ(ReadFile(nested), "line\n");
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // Under the umask set in SetUp, the new log comes out 0600 and each directory created on the way
  // to it comes out 0755.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const char* d : {"a", "a/b"}) {
    ASSERT_EQ(::stat((dir_ / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
}

// The first write after start compares with "at least the limit"; later writes
// rotate only when the file would grow past it.
TEST_F(RotatingWriterTest, FirstWriteRotatesWhenExistingFileWouldReachLimit) {
  // Each case gives the bytes already in app.log when the writer starts, the length of the first
  // line and whether that first write moves the old file aside.
  const struct {
    int64_t existing;
    int64_t line;
    bool rotates;
  } cases[] = {
      {kMB - 10, 10, true},
      {kMB - 10, 9, false},
      {0, kMB, true},  // even an empty file is moved aside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << "+" << c.line);
    // Emptying and recreating the directory for each case keeps backups from one case out of the
    // next case's name list.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    const std::string old(static_cast<size_t>(c.existing), 'o');
    WriteFile(log_, old);
    // A fresh writer per case makes each line the first write after start, which is the comparison
    // under test: kMB-10 plus 10 reaches the limit and rotates, while kMB-10 plus 9 stays one byte
    // short.
    auto w = Make(1);
    const std::string line(static_cast<size_t>(c.line), 'n');
    ASSERT_TRUE(w->Write(line));
    if (c.rotates) {
      EXPECT_THAT(Names(dir_), UnorderedElementsAre("app.log", "app-2024-09-29T02-33-22.123.log"));
      EXPECT_EQ(ReadFile(dir_ / "app-2024-09-29T02-33-22.123.log"), old);
      EXPECT_EQ(ReadFile(log_), line);
    } else {
      EXPECT_THAT(Names(dir_), ElementsAre("app.log"));
      EXPECT_EQ(ReadFile(log_), old + line);
    }
  }
}

TEST_F(RotatingWriterTest, LaterWriteRotatesOnlyPastTheLimit) {
  auto w = Make(1);
  // Trace: kMB-100, then 99, then 1 byte brings the file to exactly kMB with no rotation; the next
  // 14-byte line would pass the limit.
  const std::string first(kMB - 100, 'a');
  ASSERT_TRUE(w->Write(first));
  const std::string fill(99, 'b');
  ASSERT_TRUE(w->Write(fill));
  const std::string exact("c");  // size plus line equals the limit: still fits
  ASSERT_TRUE(w->Write(exact));
  EXPECT_THAT(Names(dir_), ElementsAre("app.log"));
  EXPECT_EQ(std::filesystem::file_size(log_), static_cast<uintmax_t>(kMB));

  // Moving the clock one second on shows that the backup name is stamped when the rotation
  // happens, giving 02-33-23.123.
  now_ = kNow + 1s;
  ASSERT_TRUE(w->Write("rotating line\n"));  // one byte is one too many
  EXPECT_THAT(Names(dir_), UnorderedElementsAre("app.log", "app-2024-09-29T02-33-23.123.log"));
  EXPECT_EQ(ReadFile(dir_ / "app-2024-09-29T02-33-23.123.log"), first + fill + exact);
  EXPECT_EQ(ReadFile(log_), "rotating line\n");

  // The size is tracked afresh for the new file.
  ASSERT_TRUE(w->Write(std::string(kMB - 14, 'd')));
  // The 14-byte line plus kMB-14 bytes is exactly kMB, which still fits in the new file, so no
  // third file appears.
  EXPECT_EQ(Names(dir_).size(), 2u);
}

TEST_F(RotatingWriterTest, NewFileKeepsModeAndOwnerOfRotatedFile) {
  WriteFile(log_, "old\n");
  ASSERT_EQ(::chmod(log_.c_str(), 0640), 0);
  // Only root can change a file's owner, so the owner checks run only as root; the mode is checked
  // either way.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(log_.c_str(), 4321, 4322), 0);
  }
  auto w = Make(1);
  ASSERT_TRUE(
      w->Write(std::string(kMB - 4, 'x')));  // rotates first: 4 + (kMB - 4) reaches the limit
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  // The replacement file keeps 0640 from the file it replaced instead of taking the writer's usual
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(ReadFile(dir_ / "app-2024-09-29T02-33-22.123.log"), "old\n");
}

TEST_F(RotatingWriterTest, FailedWriteIsReportedAndLaterWritesRetry) {
  const std::string blocker = dir_ / "blocker";
  WriteFile(blocker, "");  // a file where a directory is needed
  RotatingWriter w(
      RotatingWriterOptions{.filename = blocker + "/app.log", .maxSizeMB = 1, .now = {}});
  // Opening fails because a path component that should be a directory is a regular file; the error
  // names that path.
  const auto r = w.Write("lost\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::HasSubstr(blocker));

  // Once the regular file is gone, the same writer creates the directory and the log on its next
  // call, so one failed write does not leave the writer unusable.
  std::filesystem::remove(blocker);
  ASSERT_TRUE(w.Write("kept\n"));
  EXPECT_EQ(ReadFile(blocker + "/app.log"), "kept\n");
}

TEST_F(RotatingWriterTest, PruneByCountOnFirstOpenAndAfterEveryRotation) {
  const std::string oldest = "app-" + Stamp(kNow - 3h) + ".log";
  const std::string middle = "app-" + Stamp(kNow - 2h) + ".log";
  const std::string newest = "app-" + Stamp(kNow - 1h) + ".log";
  // Three backups, one, two and three hours old, each holding its own name as content.
  for (const auto& n : {oldest, middle, newest}) WriteFile(dir_ / n, n);
  // The empty log plus a 6-byte line stays under the limit, so nothing rotates; pruning still runs
  // on this first open and drops only the oldest backup.
  WriteFile(log_, "");

  auto w = Make(1, /*maxBackups=*/2);
  ASSERT_TRUE(w->Write("first\n"));
  // Each listing is taken after WaitForPruning returns, so it reflects pruning that has finished.
  w->WaitForPruning();
  EXPECT_THAT(Names(dir_), UnorderedElementsAre("app.log", middle, newest));

  std::set<std::string> made;
  for (int i = 1; i <= 3; ++i) {
    now_ = kNow + seconds(i);
    made.insert("app-" + Stamp(now_.load()) + ".log");
    ASSERT_TRUE(w->Write(std::string(kMB, 'x')));  // always past the limit: rotates
    w->WaitForPruning();
    // Each rotation adds one backup and pruning removes one, so the directory holds app.log and
    // two backups after every round.
    EXPECT_EQ(Names(dir_).size(), 3u) << "after rotation " << i;
  }
  // The two newest rotations are the backups left.
  std::vector<std::string> want{"app.log"};
  // By the third rotation the backup stamped kNow+1s is the oldest of three and has been pruned.
  want.push_back("app-" + Stamp(kNow + 2s) + ".log");
  want.push_back("app-" + Stamp(kNow + 3s) + ".log");
  EXPECT_THAT(Names(dir_), UnorderedElementsAreArray(want));
}

TEST_F(RotatingWriterTest, CompressedFormCountsAsTheSameBackup) {
  const std::string a = "app-" + Stamp(kNow - 1h) + ".log";
  const std::string b = "app-" + Stamp(kNow - 2h) + ".log";
  const std::string c = "app-" + Stamp(kNow - 3h) + ".log";
  // The plain and the .gz form of stamp a count as one backup, so with two allowed, a in both
  // forms and b.gz are kept, and c, the oldest, goes even though it was never compressed.
  for (const auto& n : {a, a + ".gz", b + ".gz", c}) WriteFile(dir_ / n, n);
  auto w = Make(1, /*maxBackups=*/2);
  ASSERT_TRUE(w->Write("x\n"));
  w->WaitForPruning();
  EXPECT_THAT(Names(dir_), UnorderedElementsAre("app.log", a, a + ".gz", b + ".gz"));
}

TEST_F(RotatingWriterTest, PruneByAgeUsesTheNameNotTheFileTime) {
  // The expired backup is 30 days and 1 ms old and the edge backup 30 days less 1 ms, so the
  // cut-off lies exactly at 30 days measured from the stamp in the name.
  const std::string expired = "app-" + Stamp(kNow - 24h * 30 - 1ms) + ".log";
  const std::string expiredGz = "app-" + Stamp(kNow - 24h * 45) + ".log.gz";
  const std::string young = "app-" + Stamp(kNow - 24h * 29) + ".log";
  const std::string edge = "app-" + Stamp(kNow - 24h * 30 + 1ms) + ".log";
  // Files that are not backups of this log stay whatever their age.
  const std::vector<std::string> strangers = {
      "other-2020-01-01T00-00-00.000.log", "app-2020-01-01T00-00-00.log",
      "app-2020-13-01T00-00-00.000.log", "app-2020-01-01T00-00-00.000.txt", "app.log.1"};
  // Every file here was just written, so all modification times are recent; only the stamps in the
  // names make two of them old enough to delete.
  for (const auto& n : {expired, expiredGz, young, edge}) WriteFile(dir_ / n, n);
  for (const auto& n : strangers) WriteFile(dir_ / n, n);

  // Count pruning is off, so only the age limit removes anything.
  auto w = Make(1, /*maxBackups=*/0, /*maxAgeDays=*/30);
  ASSERT_TRUE(w->Write("x\n"));
  w->WaitForPruning();
  std::vector<std::string> want = strangers;
  for (const auto& n : {std::string("app.log"), young, edge}) want.push_back(n);
  EXPECT_THAT(Names(dir_), UnorderedElementsAreArray(want));
}

TEST_F(RotatingWriterTest, ConcurrentWritersLeaveOnlyWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  // Every reading of the clock is a millisecond later, so backups never share a name.
  std::atomic<int> ticks{0};
  RotatingWriter writer(RotatingWriterOptions{
      .filename = log_, .maxSizeMB = 1, .now = [&] { return kNow + milliseconds(ticks++); }});
  RotatingWriter* w = &writer;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary so that rotations fall between lines of different writers.
        const std::string line = "w" + std::to_string(t) + " " + std::to_string(i) + " " +
                                 std::string(static_cast<size_t>(i % 97), 'a' + t) + "\n";
        // Failures are counted rather than asserted because gtest assertions inside these threads
        // would not stop the test.
        if (!w->Write(line)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // Line numbers seen per thread, gathered across the log and every backup.
  std::map<int, std::vector<int>> seen;
  int files = 0;
  for (const auto& name : Names(dir_)) {
    ++files;
    const std::string text = ReadFile(dir_ / name);
    // No file, backup or current, may exceed the 1 MB limit.
    EXPECT_LE(text.size(), static_cast<size_t>(kMB)) << name;
    ASSERT_FALSE(text.empty());
    // Every file ends on a newline, so a rotation never splits a line between two files.
    ASSERT_EQ(text.back(), '\n') << name;
    for (const auto& line : SplitLines(text)) {
      int t = -1, i = -1;
      char pad[128] = "";
      // When i % 97 is zero the line has no padding and sscanf fills only two fields, hence at
      // least 2 rather than 3.
      ASSERT_GE(std::sscanf(line.c_str(), "w%d %d %127s", &t, &i, pad), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
      // Rebuilding the exact expected line rejects any mixing of bytes from two writers inside one
      // line.
      ASSERT_EQ(line, "w" + std::to_string(t) + " " + std::to_string(i) + " " +
                          std::string(static_cast<size_t>(i % 97), 'a' + t));
      seen[t].push_back(i);
    }
  }
  // About 24000 lines of roughly 57 bytes on average make about 1.37 MB in total, more than one 1
  // MB file can hold.
  EXPECT_GT(files, 1) << "the test should cross at least one rotation";
  for (int t = 0; t < kThreads; ++t) {
    auto& v = seen[t];
    std::sort(v.begin(), v.end());
    // Sorting and then matching each index against 0 to kLines-1 proves each line of each thread
    // was written exactly once, with none lost or doubled.
    ASSERT_EQ(v.size(), static_cast<size_t>(kLines)) << "writer " << t;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(v[static_cast<size_t>(i)], i);
  }
}

}  // namespace
}  // namespace corvane::logger
