// Counts a marker in a growing log (the daemon's), reading only what was
// added since the last look: runs of hundreds of cycles poll it often.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvane::e2e {

class LogCounter {
 public:
  LogCounter(std::filesystem::path path, std::string marker)
      : path_(std::move(path)), marker_(std::move(marker)) {}

  // How often the marker occurs in the log so far.
  size_t Count();

 private:
  std::filesystem::path path_;
  std::string marker_;
  size_t offset_ = 0;
  size_t count_ = 0;
  std::string tail_;  // the last bytes read, which may begin a marker
};

}  // namespace corvane::e2e
