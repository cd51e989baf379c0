// Whole-file reading with error texts that name the failed step and path.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/expected.h"

namespace corvane {

// Owns one open file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }
  void Reset() noexcept;

 private:
  int fd_ = -1;
};

// The whole remaining content of an open file; errors read "read <path>: <reason>".
Expected<std::string> ReadAll(const UniqueFd& fd, const std::string& path);

// The text of an errno value, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

// The whole content of the file at path. Errors read "open <path>: <reason>"
// or "read <path>: <reason>".
Expected<std::string> ReadWholeFile(const std::string& path);

}  // namespace corvane
