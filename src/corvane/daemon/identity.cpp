/*
 * Reads the device's serial number and key from fixed candidate lists, taking the first file that
 * can be read. Plain candidates are read as they are. Those marked trustedOnly go through
 * ReadTrusted, whose checks make an unsuitable file count as unreadable so the search moves on.
 */
#include "corvane/daemon/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/errno_text.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "common/files.h"

namespace corvane::identity {

namespace {

const std::array<IdentityCandidate, 3> kSnCandidates{{
    {"/etc/kelmo/.efuse_sn"},
    {"/tmp/.efuse_sn", true},
    {"/app/system/plugin-mdata/kelmo/.efuse_sn"},
}};

const std::array<IdentityCandidate, 3> kRKeyCandidates{{
    {"/tmp/.efuse_rkey", true},
    {"/etc/kelmo/.efuse_rkey"},
    {"/app/system/plugin-mdata/kelmo/.efuse_rkey"},
}};

// Any local user can plant a file, FIFO or symbolic link in a world-writable
// directory; only a regular file that its trusted owner alone may write is read.
Expected<std::string> ReadTrusted(const IdentityCandidate& c) {
  // O_NOFOLLOW fails on a symbolic link and O_NONBLOCK keeps a FIFO from blocking the open; the
  // checks then use fstat on this descriptor, so they apply to the very file that is read.
  UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return MakeErrorf("open {}: {}", c.path, ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return MakeErrorf("stat {}: {}", c.path, ErrnoText(errno));
  // The table entries leave owner at its default, uid 0.
  if (!S_ISREG(st.st_mode) || st.st_uid != c.owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return MakeErrorf("open {}: not a regular file that only its owner (uid {}) may write", c.path,
                      c.owner);
  }
  return ReadAll(fd, c.path);
}

}  // namespace

Expected<std::string> ReadFirstCandidate(std::span<const IdentityCandidate> candidates) {
  // With an empty list this is the error returned.
  Error last{"no candidate file"};
  for (const auto& c : candidates) {
    auto content = c.trustedOnly ? ReadTrusted(c) : ReadWholeFile(c.path);
    if (content) return std::string(TrimSpace(*content));
    last = std::move(content).error();
  }
  return Unexpected<Error>(std::move(last));
}

std::span<const IdentityCandidate> SnCandidates() {
  return kSnCandidates;
}
std::span<const IdentityCandidate> RKeyCandidates() {
  return kRKeyCandidates;
}

Expected<std::string> GetSn() {
  return ReadFirstCandidate(SnCandidates());
}
Expected<std::string> GetRKey() {
  return ReadFirstCandidate(RKeyCandidates());
}

}  // namespace corvane::identity
