// An empty directory of a test's own where the host has one, for tests that
// run the programs against identity files and installation trees they lay
// out themselves.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"

namespace corvane::testkit {

// Mounts an empty tmpfs (mount options `options`) over `dir` and binds back,
// at their own paths, those of `keep` that lie under it: a checkout or build
// placed under /tmp keeps its programs and fixtures reachable once /tmp is
// covered. Call it inside a mount namespace of the caller's own with private
// mounts, so that the host sees none of it. Returns why it failed, or the
// empty text.
inline std::string CoverKeeping(const std::filesystem::path& dir, const char* options,
                                std::initializer_list<std::filesystem::path> keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path covered = fs::weakly_canonical(dir, ec);
  if (ec) return "resolve " + dir.string() + ": " + ec.message();
  auto within = [](const fs::path& inner, const fs::path& outer) {
    const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
  };
  std::vector<fs::path> kept;
  for (const fs::path& path : keep) {
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec || p == covered || !within(p, covered)) continue;
    kept.push_back(p);
  }
  // A tree inside another kept tree comes back with it.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [&](const fs::path& outer, const fs::path& inner) {
                           return within(inner, outer);
                         }),
             kept.end());
  // Handles taken before the tmpfs hides the paths: a bind from the handle
  // reaches the tree underneath.
  std::vector<UniqueFd> handles;
  for (const fs::path& p : kept) {
    handles.emplace_back(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!handles.back()) return "open " + p.string() + ": " + std::strerror(errno);
  }
  if (::mount("tmpfs", covered.c_str(), "tmpfs", 0, options) != 0) {
    return "tmpfs on " + covered.string() + ": " + std::strerror(errno);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    fs::create_directories(kept[i], ec);
    const std::string source = "/proc/self/fd/" + std::to_string(handles[i].Get());
    if (::mount(source.c_str(), kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return "bind " + kept[i].string() + ": " + std::strerror(errno);
    }
  }
  return {};
}

}  // namespace corvane::testkit
