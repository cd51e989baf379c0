// Reports whose post failed, kept as files until the collector answers again.
//
//   <dir>/report-<timestamp>-<sequence>.json   one report body, unchanged, 0600
//   <dir>/damaged/                              files that could not be used
//
// The names sort in the order the reports were built, so the oldest is sent
// first. The spool is bounded in bytes: keeping a report drops the oldest ones
// it has no room for, each with a log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace corvane {

// One kept report, as listed; its body is read only when it is sent.
struct SpooledReport {
  std::string Path;
  int64_t Timestamp = 0;
  uint64_t Sequence = 0;
  uint64_t Size = 0;
};

class ReportSpool {
 public:
  // The spool in `dir` (created 0700 when missing), holding at most
  // `capacityBytes` of reports.
  static Expected<ReportSpool> Open(std::string dir, uint64_t capacityBytes);

  // Keeps a report, written atomically. The oldest kept reports are dropped
  // until it fits; a report larger than the whole spool is dropped itself.
  Expected<void> Keep(int64_t timestamp, std::string_view body);

  // The kept reports, oldest first. Files that are not kept reports are
  // logged and moved aside; a temporary file of an interrupted write is removed.
  std::vector<SpooledReport> Pending();

  // The body of a kept report. A body that is not a report built at the
  // timestamp of its name is logged, moved aside and returned as an error.
  Expected<std::string> Load(const SpooledReport& report);

  // Forgets a report after the collector gave its final answer.
  void Remove(const SpooledReport& report);

  const std::string& Dir() const { return dir_; }
  uint64_t Capacity() const { return capacity_; }

 private:
  ReportSpool(std::string dir, uint64_t capacity) : dir_(std::move(dir)), capacity_(capacity) {}
  void moveAside(const std::string& path, std::string_view why);

  std::string dir_;
  uint64_t capacity_;
  uint64_t nextSequence_ = 0;
};

}  // namespace corvane
