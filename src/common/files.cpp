#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

Expected<std::vector<uint8_t>> ReadWholeFileBytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return MakeErrorf("open {}: {}", path, ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return MakeErrorf("read {}: {}", path, ErrnoText(errno));
  // One byte more than the size, so that the end is seen without growing;
  // a file that grows meanwhile is still read to its end.
  std::vector<uint8_t> content(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) content.resize(content.size() * 2);
    const ssize_t n = ::read(fd.Get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeErrorf("read {}: {}", path, ErrnoText(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return content;
}

}  // namespace corvane
