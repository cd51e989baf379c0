// SIGTERM and SIGINT as a file descriptor the collection loop waits on beside
// its timer, so that no work runs in a signal handler.
#pragma once

#include "base/expected.h"
#include "common/files.h"

namespace corvane {

class StopSignals {
 public:
  // Blocks both signals in the calling thread, and so in every thread it
  // starts afterwards, and opens a signalfd for them. Call before the process
  // starts any thread: a thread that leaves them unblocked would let them end
  // the process at once.
  static Expected<StopSignals> Install();

  int Fd() const { return fd_.Get(); }

  // The stop signal that arrived (SIGTERM or SIGINT), consumed; 0 when none is pending.
  int Take();

  // From now on a further stop signal ends the process at once, by the
  // signal's default action, whatever the daemon is doing.
  void LetNextSignalEnd();

 private:
  explicit StopSignals(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace corvane
