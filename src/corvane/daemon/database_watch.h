// Noticing location databases replaced under a running daemon and opening them
// in place of the old ones, between cycles.
//
//   DatabaseWatch watch(std::move(*opened), ipv4, ipv6, key);  // opened: locate::Init
//   watch.Check();                     // at the start of every cycle
//   watch.Current().FindRecords(...);  // the pair in use
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "common/locate/locate.h"

namespace corvane {

// What identifies one version of a file: its inode, size and modification
// time, or that it is missing.
struct FileStamp {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t MtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path);

class DatabaseWatch {
 public:
  enum class Outcome {
    Unchanged,  // nothing to do (also: the files of an earlier failed attempt)
    Unsettled,  // the files are still being written; tried again next time
    Reloaded,   // the new pair is in use
    Failed,     // the new pair did not open; the old one stays
  };

  // Holds `open`, taking the files as they are now as the ones it came from. A
  // changed file counts as written completely when it looks the same after
  // `settle`.
  DatabaseWatch(locate::Databases open, std::string ipv4Path, std::string ipv6Path,
                std::string keyPath, std::chrono::milliseconds settle = std::chrono::seconds(1));

  // Compares the three files with the open ones and reopens the pair when one
  // changed and has settled. Logs the change with both build epochs, or the
  // error; a failed set of files is not tried again until it changes.
  Outcome Check();

  // The pair in use: replaced by a Check that reloads.
  const locate::Databases& Current() const { return current_; }

  uint64_t Reloads() const { return reloads_; }
  uint64_t Failures() const { return failures_; }

 private:
  struct Stamps {
    FileStamp Ipv4, Ipv6, Key;
    bool operator==(const Stamps&) const = default;
  };
  Stamps stampNow() const;

  locate::Databases current_;
  std::string ipv4Path_, ipv6Path_, keyPath_;
  std::chrono::milliseconds settle_;
  Stamps open_;                   // the files the open pair came from
  Stamps lastSeen_;               // as the previous check found them
  std::optional<Stamps> failed_;  // files that did not open
  uint64_t reloads_ = 0;
  uint64_t failures_ = 0;
};

}  // namespace corvane
