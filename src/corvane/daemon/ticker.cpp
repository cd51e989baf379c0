#include "corvane/daemon/ticker.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace corvane {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : period_(period), start_(start), lastTaken_(start) {}

Ticker::Clock::time_point Ticker::gridAfter(Clock::time_point t) const {
  if (t < start_) return start_ + period_;
  const auto k = (t - start_) / period_ + 1;
  return start_ + k * period_;
}

Ticker::Clock::time_point Ticker::NextDue(Clock::time_point now) const {
  if (first_) return start_ + period_;
  // The tick after the one taken last: a grid point that passed while the
  // caller was busy has been waiting, so it is due at once; grid points
  // before it that also passed were dropped.
  const auto following = gridAfter(lastTaken_);
  return following <= now ? now : following;
}

Ticker::Clock::time_point Ticker::Wait() {
  const auto due = NextDue(Clock::now());
  std::this_thread::sleep_until(due);
  first_ = false;
  lastTaken_ = Clock::now();
  return lastTaken_;
}

std::optional<Ticker::Clock::time_point> Ticker::WaitUnlessReadable(int fd) {
  if (fd < 0) return Wait();
  return WaitUnlessReadable(fd, Clock::duration::max(), nullptr);
}

std::optional<Ticker::Clock::time_point> Ticker::WaitUnlessReadable(
    int fd, Clock::duration every, const std::function<void()>& between) {
  return WaitUnlessReadable(fd, every, between, -1, nullptr);
}

std::optional<Ticker::Clock::time_point> Ticker::WaitUnlessReadable(
    int fd, Clock::duration every, const std::function<void()>& between, int workFd,
    const std::function<void()>& ready) {
  const auto due = NextDue(Clock::now());
  auto nextBetween =
      every == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + every;
  for (;;) {
    const auto until = std::min(due, nextBetween);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd p[2] = {{fd, POLLIN, 0}, {workFd, POLLIN, 0}};
    // A negative descriptor is ignored by poll, which then only waits.
    const int n = ::poll(p, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0 && p[0].revents != 0) return std::nullopt;
    if (n > 0 && p[1].revents != 0 && ready) ready();
    if (n < 0 && errno != EINTR) {
      // Without the descriptor the stop cannot be seen here; keep the period.
      std::this_thread::sleep_until(due);
      break;
    }
    const auto now = Clock::now();
    if (now >= due) break;
    if (now >= nextBetween) {
      if (between) between();
      nextBetween = Clock::now() + every;
    }
  }
  first_ = false;
  lastTaken_ = Clock::now();
  return lastTaken_;
}

}  // namespace corvane
