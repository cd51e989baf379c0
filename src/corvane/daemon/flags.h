// The daemon's command line: one boolean flag, -v, parsed with the rules of a
// conventional single-dash flag parser ("-v", "--v", "-v=false"; "-h" asks for
// the usage; parsing stops at the first non-flag word or after "--").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct Flags {
  bool version = false;
};

struct FlagParseResult {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Flags flags;
  std::string error;  // the error line, for Outcome::Error
};

// Parses the words after the program name.
FlagParseResult ParseFlags(const std::vector<std::string_view>& args);

// "Usage of <program>:" and one line per flag.
std::string UsageText(std::string_view program);

// The banner of -v.
std::string VersionBanner();

}  // namespace corvane
