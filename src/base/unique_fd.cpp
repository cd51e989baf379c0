#include "base/unique_fd.h"

#include <unistd.h>

namespace corvane {

void UniqueFd::Reset(int fd) noexcept {
  // close() releases the descriptor even when it reports EINTR on Linux, so it
  // is never retried: a retry could close a descriptor another thread just got.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace corvane
