// A size-limited log file that renames itself to a time-stamped backup when the
// next line would not fit, and prunes old backups on a background thread.
//
// One lock serialises writes and rotations, so every line lands whole. The file
// size is read once when the file is opened and tracked in memory afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace corvane::logger {

struct RotatingWriterOptions {
  // The log file. Empty: "<temp dir>/<program name>-rotating.log", where the
  // temp dir is the system's temporary directory ($TMPDIR or /tmp).
  std::string filename;
  // Size limit in megabytes of 1048576 bytes; 0 means 100.
  int64_t maxSizeMB = 0;
  // Backups kept by count; 0 keeps any number.
  int64_t maxBackups = 0;
  // Backups kept by age in days (by the time stamp in their name); 0 keeps any age.
  int64_t maxAgeDays = 0;
  // The clock for backup names and the age limit; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingWriter {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one line (rotating first when it would not fit). On failure the
  // line is lost; the next write tries again.
  Expected<void> Write(std::string_view line);

  // Blocks until no pruning run is pending or running.
  void WaitForPruning();

  const std::string& filename() const noexcept { return filename_; }
  int64_t limit() const noexcept { return limit_; }

  // "<dir>/<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" with the time in UTC.
  static std::string BackupName(std::string_view filename, std::chrono::system_clock::time_point t);

 private:
  struct Backup {
    std::string name;  // file name within the directory
    std::chrono::system_clock::time_point stamp;
  };

  std::chrono::system_clock::time_point Now() const;
  Expected<void> OpenExistingOrNew(size_t writeLen);
  Expected<void> OpenNew();
  Expected<void> Rotate();
  void CloseFile() noexcept;

  void RequestPruning();
  void PruningLoop();
  void PruneOnce();
  std::vector<Backup> ListBackups() const;

  const std::string filename_;
  const int64_t limit_;
  const RotatingWriterOptions options_;

  std::mutex writeMutex_;
  UniqueFd fd_;
  int64_t size_ = 0;

  std::mutex pruneMutex_;
  std::condition_variable pruneCv_;
  bool prunePending_ = false;
  bool pruneRunning_ = false;
  bool stopping_ = false;
  std::thread pruner_;  // started on the first request
};

}  // namespace corvane::logger
