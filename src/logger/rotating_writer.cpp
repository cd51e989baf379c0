/*
 * Appends lines to a log file and rotates it by size. When the next line would overflow the limit,
 * the file is renamed to a backup stamped with the UTC time and a fresh file takes its place.
 * Writes are serialised by writeMutex_. A background thread, started on the first open or
 * rotation, deletes backups beyond maxBackups or older than maxAgeDays. It is coordinated through
 * pruneMutex_, pruneCv_ and the pending, running and stopping flags. Backups are recognised by
 * name, "stem-YYYY-MM-DDTHH-MM-SS.mmm" plus the extension, optionally followed by ".gz".
 */
#include "logger/rotating_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/errno_text.h"
#include "logger/time_text.h"

namespace corvane::logger {
namespace {

using std::chrono::system_clock;

constexpr int64_t kMegabyte = 1048576;
constexpr int64_t kDefaultMaxSizeMB = 100;
constexpr std::string_view kGzipSuffix = ".gz";

// Directory, name without extension, and extension (from the base name's last
// "."), of a file path.
struct PathParts {
  std::string dir;  // empty for a bare file name
  std::string stem;
  std::string ext;
};

PathParts SplitPath(std::string_view path) {
  PathParts p;
  std::string_view base = path;
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    // A file directly under the root keeps "/" as its directory instead of an empty one, which
    // would mean the current directory.
    p.dir = std::string(path.substr(0, slash == 0 ? 1 : slash));
    base = path.substr(slash + 1);
  }
  const auto dot = base.rfind('.');
  // "app.log" splits into stem "app" and ext ".log"; with no dot, substr(0, npos) keeps the whole
  // base as the stem and ext stays empty.
  p.stem = std::string(base.substr(0, dot));
  if (dot != std::string_view::npos) p.ext = std::string(base.substr(dot));
  return p;
}

std::string DirOrDot(const PathParts& p) {
  return p.dir.empty() ? std::string(".") : p.dir;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string FallbackFilename() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / (std::string(program_invocation_short_name) + "-rotating.log")).string();
}

// Creates every missing directory of `dir` with permission bits 0755 (less the
// file-creation mask).
Expected<void> MakeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  // Creates each prefix in turn: for "/var/log/x" it tries "/var", "/var/log", then "/var/log/x",
  // since pos starts past the leading slash.
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return MakeErrorf("can't make directories for new logfile: mkdir {}: {}", prefix,
                        ErrnoText(errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST is also returned when a prefix is a regular file, so the final stat confirms that the
  // result really is a directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return MakeErrorf("can't make directories for new logfile: {} is not a directory", dir);
  }
  return {};
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" (UTC), every field at its full width.
std::optional<system_clock::time_point> ParseStamp(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  // Checking the exact shape first guarantees that every num call below reads only digits.
  if (s.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  const int hh = num(11, 2), mm = num(14, 2), ss = num(17, 2);
  // ymd.ok() rejects dates such as month 13 or day 30 of February.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{num(20, 3)};
}

}  // namespace

// The limit is in bytes; maxSizeMB 0 gives 100 × 1048576 = 104857600.
RotatingWriter::RotatingWriter(RotatingWriterOptions options)
    : filename_(options.filename.empty() ? FallbackFilename() : options.filename),
      limit_((options.maxSizeMB == 0 ? kDefaultMaxSizeMB : options.maxSizeMB) * kMegabyte),
      options_(std::move(options)) {}

RotatingWriter::~RotatingWriter() {
  {
    // Setting stopping_ under the lock ensures the pruner's wait predicate cannot miss it.
    std::lock_guard lk(pruneMutex_);
    stopping_ = true;
  }
  pruneCv_.notify_all();
  if (pruner_.joinable()) pruner_.join();
  CloseFile();
}

system_clock::time_point RotatingWriter::Now() const {
  return options_.now ? options_.now() : system_clock::now();
}

std::string RotatingWriter::BackupName(std::string_view filename, system_clock::time_point t) {
  const PathParts p = SplitPath(filename);
  // A zero offset stamps names in UTC, the zone ParseStamp assumes when reading them back.
  const CivilTime c = CivilTimeAt(t, std::chrono::seconds(0));
  return JoinPath(
      p.dir, fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", p.stem, c.year, c.month,
                         c.day, c.hour, c.minute, c.second, c.millisecond, p.ext));
}

Expected<void> RotatingWriter::Write(std::string_view line) {
  std::lock_guard lk(writeMutex_);
  const auto len = static_cast<int64_t>(line.size());
  // A line longer than a whole file could never fit even after rotation, so it is refused instead.
  if (len > limit_) {
    return MakeErrorf("write length {} exceeds maximum file size {}", len, limit_);
  }
  // The file is opened lazily on the first write.
  if (!fd_) {
    if (auto r = OpenExistingOrNew(line.size()); !r) return r;
  }
  // Rotating before the write keeps each file at or under limit_.
  if (size_ + len > limit_) {
    if (auto r = Rotate(); !r) return r;
  }
  while (!line.empty()) {
    const ssize_t n = ::write(fd_.Get(), line.data(), line.size());
    // Interrupted writes are retried, and partial writes continue with the unwritten remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeErrorf("write {}: {}", filename_, ErrnoText(errno));
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Expected<void> RotatingWriter::OpenExistingOrNew(size_t writeLen) {
  RequestPruning();
  struct stat st {};
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return MakeErrorf("error getting log file info: stat {}: {}", filename_, ErrnoText(errno));
  }
  // An existing file that the first line would bring to the limit is rotated instead of appended
  // to.
  if (st.st_size + static_cast<int64_t>(writeLen) >= limit_) return Rotate();
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // e.g. not writable: move it aside and start afresh
  fd_.Reset(fd);
  size_ = st.st_size;
  return {};
}

Expected<void> RotatingWriter::OpenNew() {
  const PathParts parts = SplitPath(filename_);
  if (auto r = MakeDirectories(parts.dir); !r) return r;

  // A brand-new file gets 0600; a replaced file passes its permission bits and owner on to its
  // successor.
  mode_t mode = 0600;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat st {};
  if (::stat(filename_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    owner.emplace(st.st_uid, st.st_gid);
    const std::string backup = BackupName(filename_, Now());
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return MakeErrorf("can't rename log file: rename {} {}: {}", filename_, backup,
                        ErrnoText(errno));
    }
  }
  // O_TRUNC matters only if something recreated the name after the rename; the open mode is still
  // reduced by the file-creation mask.
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return MakeErrorf("can't open new logfile: open {}: {}", filename_, ErrnoText(errno));
  }
  if (owner) {
    // Keeping the owner needs privileges an unprivileged process may lack; the
    // file is still ours to write, so a refusal is not worth losing lines over.
    [[maybe_unused]] const int chowned = ::fchown(fd, owner->first, owner->second);
  }
  fd_.Reset(fd);
  size_ = 0;
  return {};
}

Expected<void> RotatingWriter::Rotate() {
  // The current file is closed before OpenNew renames it to a backup.
  CloseFile();
  if (auto r = OpenNew(); !r) return r;
  // A rotation has just produced a new backup, which may push the count or age past the limits.
  RequestPruning();
  return {};
}

void RotatingWriter::CloseFile() noexcept {
  fd_.Reset();
}

void RotatingWriter::RequestPruning() {
  {
    std::lock_guard lk(pruneMutex_);
    prunePending_ = true;  // a request while one is pending merges into it
    // The pruner thread is created on the first request and then reused; it ends only when the
    // destructor sets stopping_.
    if (!pruner_.joinable()) pruner_ = std::thread([this] { PruningLoop(); });
  }
  pruneCv_.notify_all();
}

void RotatingWriter::WaitForPruning() {
  std::unique_lock lk(pruneMutex_);
  // Returns once no pruning is pending or running, or the writer is stopping.
  pruneCv_.wait(lk, [this] { return stopping_ || (!prunePending_ && !pruneRunning_); });
}

void RotatingWriter::PruningLoop() {
  std::unique_lock lk(pruneMutex_);
  for (;;) {
    pruneCv_.wait(lk, [this] { return prunePending_ || stopping_; });
    if (stopping_) break;
    prunePending_ = false;
    pruneRunning_ = true;
    // The lock is released while the directory is scanned, so new requests only set the flag and
    // do not wait on file-system work.
    lk.unlock();
    PruneOnce();
    lk.lock();
    pruneRunning_ = false;
    // Wakes WaitForPruning callers now that pruneRunning_ is false.
    pruneCv_.notify_all();
  }
}

std::vector<RotatingWriter::Backup> RotatingWriter::ListBackups() const {
  const PathParts parts = SplitPath(filename_);
  const std::string prefix = parts.stem + "-";
  const std::string gzExt = parts.ext + std::string(kGzipSuffix);
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(DirOrDot(parts), ec)) {
    std::error_code typeEc;
    if (entry.is_directory(typeEc)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // For "app.log", both "app-<stamp>.log" and "app-<stamp>.log.gz" reduce to "<stamp>"; other
    // files starting with "app-" fail ParseStamp and are ignored.
    if (rest.ends_with(gzExt)) {
      rest.remove_suffix(gzExt.size());
    } else if (rest.ends_with(parts.ext)) {
      rest.remove_suffix(parts.ext.size());
    } else {
      continue;
    }
    if (auto stamp = ParseStamp(rest)) backups.push_back(Backup{name, *stamp});
  }
  // Newest first, so the count limit below keeps the most recent backups.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  return backups;
}

void RotatingWriter::PruneOnce() {
  // With both limits at zero or below, every backup is kept.
  if (options_.maxBackups <= 0 && options_.maxAgeDays <= 0) return;
  const std::string dir = DirOrDot(SplitPath(filename_));
  std::vector<Backup> backups = ListBackups();
  auto remove = [&](const Backup& b) { ::unlink(JoinPath(dir, b.name).c_str()); };

  // For example, with maxBackups 2 and newest-first names A.log, A.log.gz, B.log, C.log, the keys
  // A, A, B, C grow the set to 1, 1, 2, 3, so only C.log is removed.
  if (options_.maxBackups > 0 && static_cast<size_t>(options_.maxBackups) < backups.size()) {
    // A backup and its compressed form (made by whoever compresses old logs) count as one.
    std::set<std::string, std::less<>> kept;
    std::vector<Backup> remaining;
    for (const Backup& b : backups) {
      std::string_view key = b.name;
      if (key.ends_with(kGzipSuffix)) key.remove_suffix(kGzipSuffix.size());
      kept.emplace(key);
      if (kept.size() > static_cast<size_t>(options_.maxBackups)) {
        remove(b);
      } else {
        remaining.push_back(b);
      }
    }
    backups = std::move(remaining);
  }
  if (options_.maxAgeDays > 0) {
    // The age comes from the stamp in the name, not the file's modification time; maxAgeDays 7
    // sets the cutoff at 168 hours before Now().
    const auto cutoff = Now() - std::chrono::hours(24) * options_.maxAgeDays;
    for (const Backup& b : backups) {
      if (b.stamp < cutoff) remove(b);
    }
  }
}

}  // namespace corvane::logger
