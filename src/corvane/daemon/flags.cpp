/*
 * Scans the words after the program name one by one, stopping at the first word that is not a
 * flag. Returns Run, Help or Error with the parsed -v value; only v, h and help are known names.
 */
#include "corvane/daemon/flags.h"

#include <fmt/format.h>

#include "base/text.h"
#include "corvane/version.h"

namespace corvane {

FlagParseResult ParseFlags(const std::vector<std::string_view>& args) {
  FlagParseResult r;
  auto fail = [&r](std::string message) {
    r.outcome = FlagParseResult::Outcome::Error;
    r.error = std::move(message);
    return r;
  };
  for (std::string_view arg : args) {
    // A lone "-" is too short and ends the flags like a plain word.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag word ends the flags
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // A separate word is never taken as the value: "-v false" sets version and then stops at
    // "false".
    if (name == "v") {
      if (!value) {
        r.flags.version = true;
      } else if (auto b = ParseBool(*value)) {
        r.flags.version = *b;
      } else {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      }
      continue;
    }
    // Help wins only if reached before an unknown flag: "-h -x" gives Help, "-x -h" gives Error.
    if (name == "h" || name == "help") {
      r.outcome = FlagParseResult::Outcome::Help;
      return r;
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  return r;
}

std::string UsageText(std::string_view program) {
  return fmt::format("Usage of {}:\n  -v\tshow version and exit\n", program);
}

std::string VersionBanner() {
  return fmt::format("======== corvane_monitor ========\nVersion:\t{}\nBuildDate:\t{}\n", kVersion,
                     kBuildDate);
}

}  // namespace corvane
