#include "corvane/daemon/ticker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(Ticker, FirstTickComesOnePeriodAfterStartNotAtOnce) {
  const auto t0 = Clock::time_point{} + 1000s;
  Ticker ticker(300s, t0);
  // Before the first tick, the first grid point is due whenever the caller is ready.
  EXPECT_EQ(ticker.NextDue(t0), t0 + 300s);
  EXPECT_EQ(ticker.NextDue(t0 + 10s), t0 + 300s);
}

TEST(Ticker, RealTicksDoNotDriftWithSlowCycles) {
  // 200 ms period; each cycle takes 80 ms: ticks still come at 200, 400, 600 ms.
  // (A timer restarted after each cycle would drift by 80 ms per tick.)
  const auto start = Clock::now();
  Ticker ticker(200ms, start);
  for (int k = 1; k <= 3; ++k) {
    const auto taken = ticker.Wait();
    EXPECT_GE(taken, start + k * 200ms);
    EXPECT_LT(taken, start + k * 200ms + 70ms) << "tick " << k << " drifted";
    std::this_thread::sleep_for(80ms);
  }
}

TEST(Ticker, OverlongCycleIsFollowedAtOnceAndMissedTicksAreDropped) {
  const auto start = Clock::now();
  Ticker ticker(200ms, start);
  const auto first = ticker.Wait();  // at 200 ms
  EXPECT_GE(first, start + 200ms);
  std::this_thread::sleep_for(500ms);  // busy until ~700 ms: ticks at 400 and 600 ms passed
  const auto before = Clock::now();
  const auto second = ticker.Wait();  // the waiting tick: at once
  EXPECT_LT(second - before, 50ms);
  const auto third = ticker.Wait();  // next grid point after taking it: 800 ms, not 600 ms again
  EXPECT_GE(third, start + 800ms);
  EXPECT_LT(third, start + 870ms);
}

TEST(Ticker, WorkBetweenTicksRunsAtItsIntervalAndLeavesTheTickOnTheGrid) {
  const auto start = Clock::now();
  Ticker ticker(300ms, start);
  std::vector<Clock::time_point> calls;
  const auto taken = ticker.WaitUnlessReadable(-1, 50ms, [&] {
    calls.push_back(Clock::now());
    std::this_thread::sleep_for(10ms);  // work that takes a while of its own
  });
  ASSERT_TRUE(taken.has_value());
  EXPECT_GE(*taken, start + 300ms);
  EXPECT_LT(*taken, start + 370ms) << "the work between ticks moved the tick";
  // About every 60 ms (50 ms apart, after 10 ms of work) until the tick at 300 ms.
  EXPECT_GE(calls.size(), 3u);
  EXPECT_LE(calls.size(), 6u);
  for (const auto& at : calls) EXPECT_LT(at, *taken);
}

// A readable work descriptor is served at once, as often as it becomes
// readable, and neither ends the wait nor moves the tick; a readable stop
// descriptor still ends it.
TEST(Ticker, WorkDescriptorIsServedAsItBecomesReadableAndTheTickStays) {
  int work[2];
  ASSERT_EQ(::pipe(work), 0);
  const auto start = Clock::now();
  Ticker ticker(300ms, start);
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(60ms);
      ASSERT_EQ(::write(work[1], "x", 1), 1);
    }
  });
  std::vector<Clock::duration> served;
  const auto taken = ticker.WaitUnlessReadable(-1, 1h, nullptr, work[0], [&] {
    char c;
    ASSERT_EQ(::read(work[0], &c, 1), 1);
    served.push_back(Clock::now() - start);
  });
  writer.join();
  ASSERT_TRUE(taken.has_value());
  EXPECT_GE(*taken, start + 300ms);
  EXPECT_LT(*taken, start + 370ms);
  ASSERT_EQ(served.size(), 3u);
  for (size_t i = 0; i < served.size(); ++i) {
    EXPECT_GE(served[i], 60ms * (i + 1));
    EXPECT_LT(served[i], 60ms * (i + 1) + 40ms) << "write " << i << " waited";
  }

  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  ASSERT_EQ(::write(work[1], "x", 1), 1);
  EXPECT_FALSE(ticker
                   .WaitUnlessReadable(stop[0], 1h, nullptr, work[0],
                                       [&] {
                                         char c;
                                         (void)::read(work[0], &c, 1);
                                       })
                   .has_value());
  for (int fd : {work[0], work[1], stop[0], stop[1]}) ::close(fd);
}

}  // namespace
}  // namespace corvane
