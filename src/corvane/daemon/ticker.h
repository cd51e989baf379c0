// A periodic timer whose ticks stay on the grid start + k·period however long
// the work between them takes. At most one tick waits while the caller is
// busy: a cycle that outlasts the period is followed at once by the next one,
// and further missed ticks are dropped.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace corvane {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // Blocks until the next tick and returns the moment it was taken.
  Clock::time_point Wait();

  // Like Wait, but gives up and returns nullopt as soon as `fd` is readable
  // (the daemon's stop signals); the tick is then not taken. A negative fd
  // is never readable.
  std::optional<Clock::time_point> WaitUnlessReadable(int fd);

  // Like WaitUnlessReadable, and calls `between` every `every` while it waits
  // (the work a period does between its ticks).
  std::optional<Clock::time_point> WaitUnlessReadable(int fd, Clock::duration every,
                                                      const std::function<void()>& between);
  // Like WaitUnlessReadable with `between`, and calls `ready` as soon as
  // `workFd` is readable (what the probes hand over while the period runs).
  // `ready` must consume what made it readable. A negative workFd is ignored.
  std::optional<Clock::time_point> WaitUnlessReadable(int fd, Clock::duration every,
                                                      const std::function<void()>& between,
                                                      int workFd,
                                                      const std::function<void()>& ready);

  // When the next tick is due, given that the caller is ready at `now`
  // (exposed for tests; Wait sleeps until this moment).
  Clock::time_point NextDue(Clock::time_point now) const;

 private:
  // First grid point strictly after t.
  Clock::time_point gridAfter(Clock::time_point t) const;

  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point lastTaken_;  // when the previous tick was taken
  bool first_ = true;
};

}  // namespace corvane
