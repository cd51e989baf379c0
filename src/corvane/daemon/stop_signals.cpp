/*
 * Turns SIGTERM and SIGINT into reads on a descriptor. Install blocks both in the calling thread
 * and opens a non-blocking signalfd for them. Take reads one pending signal from it.
 * LetNextSignalEnd restores their default action and unblocks them in the calling thread.
 */
#include "corvane/daemon/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Expected<StopSignals> StopSignals::Install() {
  const sigset_t set = stopSet();
  // pthread_sigmask returns its error number rather than setting errno, so rc is what gets
  // reported.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return MakeErrorf("block stop signals: {}", ErrnoText(rc));
  }
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) {
    // Saved first, because the unblock below can change errno.
    const int err = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return MakeErrorf("signalfd: {}", ErrnoText(err));
  }
  return StopSignals(std::move(fd));
}

int StopSignals::Take() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    // Each of these yields 0: nothing pending (EAGAIN, since the descriptor is non-blocking), a
    // short read, or any other error.
    return 0;
  }
}

void StopSignals::LetNextSignalEnd() {
  const sigset_t set = stopSet();
  // Other threads keep them blocked, so the kernel hands them to this one.
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace corvane
