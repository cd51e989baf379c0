// The stop signals as the collection loop sees them, in a child process of
// its own (the signal mask and dispositions are process state).
#include "corvane/daemon/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "corvane/daemon/ticker.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Reads one byte the child reports through the pipe, or -1 after `limit`.
int readByte(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    char c = 0;
    if (::read(fd, &c, 1) == 1) return c;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// The child: installs the stop signals, starts a thread (which inherits the
// blocked signals), waits for a tick of a long period, and reports through
// the pipe what it saw: 'S' a stop with SIGTERM, 'I' with SIGINT, 'T' a tick.
// After a stop it lets the next signal end it and stays busy.
[[noreturn]] void child(int report) {
  auto stop = StopSignals::Install();
  if (!stop) ::_exit(10);
  std::thread helper([] { std::this_thread::sleep_for(60s); });
  helper.detach();
  Ticker ticker(30s);
  const char ready = 'R';
  (void)!::write(report, &ready, 1);
  if (ticker.WaitUnlessReadable(stop->Fd())) {
    const char tick = 'T';
    (void)!::write(report, &tick, 1);
    ::_exit(11);
  }
  const int signo = stop->Take();
  stop->LetNextSignalEnd();
  const char seen = signo == SIGTERM ? 'S' : signo == SIGINT ? 'I' : '?';
  (void)!::write(report, &seen, 1);
  std::this_thread::sleep_for(20s);  // a final report that takes long
  ::_exit(0);
}

TEST(StopSignals, FirstSignalEndsTheWaitSecondEndsTheProcessAtOnce) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFds[0]);
      child(pipeFds[1]);
    }
    ::close(pipeFds[1]);
    ASSERT_EQ(readByte(pipeFds[0], 5s), 'R');

    // The first signal, to the process as a whole: the wait ends at once
    // with the signal, not the tick, and nothing dies.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, signo), 0);
    EXPECT_EQ(readByte(pipeFds[0], 5s), signo == SIGTERM ? 'S' : 'I');
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);

    // The second one ends it while it is busy.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    const auto second = std::chrono::steady_clock::now();
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 2s);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    ::close(pipeFds[0]);
  }
}

TEST(StopSignals, WithoutASignalTheTickComes) {
  // In a child: the blocked signals must not outlive the test.
  EXPECT_EXIT(
      {
        auto stop = StopSignals::Install();
        if (!stop) ::_exit(1);
        Ticker ticker(100ms);
        const auto start = std::chrono::steady_clock::now();
        if (!ticker.WaitUnlessReadable(stop->Fd())) ::_exit(2);
        if (std::chrono::steady_clock::now() - start < 100ms) ::_exit(3);
        ::_exit(stop->Take() == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
