/*
 * Reads the settings file into a Setting by strict JSON decoding of five named fields, and keeps
 * one Config for the process. GetSettings loads on first use; LoadConfigs prints the failure and
 * exits with status 1 when the file cannot be read or parsed.
 */
#include "common/config.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/files.h"
#include "common/strict_json.h"

namespace corvane::config {

Expected<Setting> ParseSetting(std::string_view text) {
  Setting s;
  const std::array<strictjson::Field, 5> fields{{
      {"log_dir", &s.LogDir},
      {"log_backup", &s.LogBackup},
      {"log_level", &s.LogLevel},
      {"interval", &s.Interval},
      {"elapsed_time", &s.ElapsedTime},
  }};
  if (auto ok = strictjson::DecodeObject(text, "Setting", fields); !ok) {
    // The error is rewrapped because the decoder's result and Expected<Setting> hold different
    // value types.
    return Unexpected<Error>(ok.error());
  }
  return s;
}

void Config::LoadConfigs() {
  auto content = ReadWholeFile(path_);
  if (!content) {
    fmt::print(stdout, "open config file failed, err:{}\n", content.error());
    std::exit(1);
  }
  auto setting = ParseSetting(*content);
  if (!setting) {
    fmt::print(stdout, "parse config file failed, err:{}\n", setting.error());
    std::exit(1);
  }
  s_ = std::make_unique<const Setting>(std::move(*setting));
}

const Setting& Config::GetSettings() {
  // Failure exits the process, so s_ is only ever set by a successful load and later calls reuse
  // it.
  if (!s_) LoadConfigs();
  return *s_;
}

Config& NewConfig(std::string path) {
  // A function-local static is initialised exactly once, even when the first
  // calls race; later arguments are ignored.
  static Config instance(std::move(path));
  return instance;
}

}  // namespace corvane::config
