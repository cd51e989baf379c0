#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvane {
namespace {

// The rest of `fd`, read into room sized once from the file's size, so that a
// large file is never held twice while its buffer grows; the room doubles only
// for a file that reports no size (a pipe, /proc) or grows meanwhile.
template <typename Buffer>
Expected<Buffer> ReadToEnd(const UniqueFd& fd, const std::string& path) {
  struct stat st {};
  const std::size_t size =
      ::fstat(fd.Get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte more than the size, so that the end is seen without growing.
  Buffer content;
  content.resize(std::max<std::size_t>(size + 1, 4096));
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

template <typename Buffer>
Expected<Buffer> ReadFileAt(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return MakeErrorf("open {}: {}", path, ErrnoText(errno));
  return ReadToEnd<Buffer>(fd, path);
}

}  // namespace

Expected<std::string> ReadAll(const UniqueFd& fd, const std::string& path) {
  return ReadToEnd<std::string>(fd, path);
}

Expected<std::string> ReadWholeFile(const std::string& path) {
  return ReadFileAt<std::string>(path);
}

Expected<std::vector<uint8_t>> ReadWholeFileBytes(const std::string& path) {
  return ReadFileAt<std::vector<uint8_t>>(path);
}

}  // namespace corvane
