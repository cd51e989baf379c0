// Whole-file reading with error texts that name the failed step and path.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace corvane {

// The text of an errno value, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

// The whole content of the file at path. Errors read "open <path>: <reason>"
// or "read <path>: <reason>".
Expected<std::string> ReadWholeFile(const std::string& path);

}  // namespace corvane
