#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

Expected<std::string> ReadAll(const UniqueFd& fd, const std::string& path) {
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeErrorf("read {}: {}", path, ErrnoText(errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

Expected<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return MakeErrorf("open {}: {}", path, ErrnoText(errno));
  return ReadAll(fd, path);
}

}  // namespace corvane
