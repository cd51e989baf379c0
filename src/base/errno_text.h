// The text of a system error number, as every error message of the programs shows it.
#pragma once

#include <string>

namespace corvane {

// strerror's text starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace corvane
