/*
 * Replaces a file by writing a hidden temporary sibling and renaming it over the target. The
 * temporary is written in full, optionally synced, then renamed, and it is unlinked when any step
 * after opening it fails.
 */
#include "corvane/report/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/common.h"
#include "common/files.h"

namespace corvane {

namespace {

// A write may take fewer bytes than asked, so the loop runs until all are written; EINTR retries.
Expected<void> writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeErrorf("write {}: {}", path, ErrnoText(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                                   Durability durability) {
  const std::string dir = common::DirName(path);
  // With no slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const std::string tmp = dir + "/." + name + ".tmp";

  auto fail = [&](Unexpected<Error> e) {
    ::unlink(tmp.c_str());
    return e;
  };
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return MakeErrorf("open {}: {}", tmp, ErrnoText(errno));
    // open's mode is masked by the umask (0644 under umask 077 becomes 0600); fchmod sets the
    // exact mode.
    if (::fchmod(fd.Get(), mode) != 0)
      return fail(MakeErrorf("chmod {}: {}", tmp, ErrnoText(errno)));
    if (auto ok = writeAll(fd.Get(), content, tmp); !ok) return fail(Unexpected<Error>(ok.error()));
    if (durability == Durability::Synced && ::fsync(fd.Get()) != 0)
      return fail(MakeErrorf("sync {}: {}", tmp, ErrnoText(errno)));
  }
  // rename swaps the target in one step only on the same filesystem, hence the temporary's
  // directory.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(MakeErrorf("rename {} to {}: {}", tmp, path, ErrnoText(errno)));
  }
  return {};
}

}  // namespace corvane
