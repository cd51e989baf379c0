/*
 * Keeps the location database pair in use and swaps in a new pair when its three files change on
 * disk. Check compares stat stamps of the files with those the open pair came from and waits for
 * changing files to settle. It then opens the new pair or records the failed stamps. open_,
 * lastSeen_ and failed_ carry that state between checks.
 */
#include "corvane/daemon/database_watch.h"

#include <sys/stat.h>

#include <thread>

#include "logger/logger.h"

namespace corvane {

namespace {

// The error of a reload names the file that failed.
std::string failureText(const locate::OpenFailure& failed, const std::string& keyPath) {
  // Ipv6, and any value the cases do not name, reaches the last return.
  switch (failed.step) {
    case locate::OpenFailure::Step::Key:
      return fmt::format("{}: {}", keyPath, failed.why);
    case locate::OpenFailure::Step::Ipv4:
      return fmt::format("ipv4.mmdb: {}", failed.why);
    case locate::OpenFailure::Step::Ipv6:
      break;
  }
  return fmt::format("ipv6.mmdb: {}", failed.why);
}

}  // namespace

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  // Nanoseconds since the epoch, e.g. 2 s and 5 ns give 2000000005; a path stat cannot reach
  // yields the default stamp, so a file vanishing or appearing counts as a change.
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

DatabaseWatch::DatabaseWatch(locate::Databases open, std::string ipv4Path, std::string ipv6Path,
                             std::string keyPath, std::chrono::milliseconds settle)
    : current_(std::move(open)),
      ipv4Path_(std::move(ipv4Path)),
      ipv6Path_(std::move(ipv6Path)),
      keyPath_(std::move(keyPath)),
      settle_(settle),
      open_(stampNow()),
      lastSeen_(open_) {}

DatabaseWatch::Stamps DatabaseWatch::stampNow() const {
  return Stamps{StampOf(ipv4Path_), StampOf(ipv6Path_), StampOf(keyPath_)};
}

DatabaseWatch::Outcome DatabaseWatch::Check() {
  Stamps now = stampNow();
  if (now == open_ || (failed_ && now == *failed_)) {
    lastSeen_ = now;
    return Outcome::Unchanged;
  }
  // Files that changed since the previous check may still be being written:
  // they are opened only once they look the same a moment later.
  if (now != lastSeen_) {
    // The sleep is skipped when the previous check already saw these stamps: after an Unsettled
    // result lastSeen_ holds the later stamps, so if the next check finds the same ones it opens
    // them without waiting again.
    std::this_thread::sleep_for(settle_);
    const Stamps again = stampNow();
    lastSeen_ = again;
    if (again != now) {
      logger::Info("location database files are changing; the reload waits until they are stable");
      return Outcome::Unsettled;
    }
  }
  lastSeen_ = now;

  auto opened = locate::Databases::Open(ipv4Path_, ipv6Path_, keyPath_);
  if (!opened) {
    failed_ = now;
    ++failures_;
    logger::Errorf("location databases not reloaded, the open ones stay in use: {}",
                   failureText(opened.error(), keyPath_));
    return Outcome::Failed;
  }
  const locate::OpenDatabases before = current_.Figures();
  current_ = std::move(*opened);
  open_ = now;
  failed_.reset();
  ++reloads_;
  const locate::OpenDatabases after = current_.Figures();
  logger::Infof(
      "location databases reloaded: ipv4.mmdb build epoch {} -> {}, ipv6.mmdb build epoch {} -> {}",
      before.Ipv4BuildEpoch, after.Ipv4BuildEpoch, before.Ipv6BuildEpoch, after.Ipv6BuildEpoch);
  return Outcome::Reloaded;
}

}  // namespace corvane
