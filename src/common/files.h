// Whole-file reading with error texts that name the failed step and path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/expected.h"
#include "base/unique_fd.h"

namespace corvane {

// The whole remaining content of an open file; errors read "read <path>: <reason>".
Expected<std::string> ReadAll(const UniqueFd& fd, const std::string& path);

// The whole content of the file at path. Errors read "open <path>: <reason>"
// or "read <path>: <reason>".
Expected<std::string> ReadWholeFile(const std::string& path);

// The same as bytes. Both read into room sized once from the file's size, so
// that a large file is never held twice while its buffer grows.
Expected<std::vector<uint8_t>> ReadWholeFileBytes(const std::string& path);

}  // namespace corvane
