/*
 * Turns the daemon's JSON configuration into a validated Setting and keeps it for the process.
 * ParseSetting decodes and range-checks the text, and LoadConfigs reads the file at the stored
 * path and attaches the result. GetSettings loads on first use, and NewConfig hands out the single
 * process-wide Config.
 */
#include "corvane/daemon/config.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "common/files.h"
#include "common/strict_json.h"

namespace corvane::config {

Expected<Setting> ParseSetting(std::string_view text) {
  Setting s;
  // Each key is bound to the member of s it decodes into, so s holds the decoded values once
  // DecodeObject succeeds.
  const std::array<strictjson::Field, 9> fields{{
      {"log_dir", &s.LogDir},
      {"log_backup", &s.LogBackup},
      {"log_level", &s.LogLevel},
      {"interval", &s.Interval},
      {"elapsed_time", &s.ElapsedTime},
      {"report_spool_mb", &s.ReportSpoolMb},
      {"report_on_stop", &s.ReportOnStop},
      {"probes", &s.Probes},
      {"max_flows", &s.MaxFlows},
  }};
  if (auto ok = strictjson::DecodeObject(text, "Setting", fields); !ok) {
    return Unexpected<Error>(ok.error());
  }
  // The checks run in this order and the first one broken is the one reported; for example
  // max_flows 0 gives "max_flows is 0: it must be from 1 to 1048576".
  if (s.ReportSpoolMb < 0) {
    return MakeErrorf("report_spool_mb is {}: it must not be negative", s.ReportSpoolMb);
  }
  if (s.Probes != "auto" && s.Probes != "kprobe" && s.Probes != "tracepoint") {
    return MakeErrorf("probes is \"{}\": it must be auto, kprobe or tracepoint", s.Probes);
  }
  if (s.MaxFlows < 1 || s.MaxFlows > kMaxMaxFlows) {
    return MakeErrorf("max_flows is {}: it must be from 1 to {}", s.MaxFlows, kMaxMaxFlows);
  }
  return s;
}

std::string LoadError::Message() const {
  return fmt::format("{} config file failed, err:{}", stage == Stage::Open ? "open" : "parse",
                     cause);
}

Expected<void, LoadError> Config::LoadConfigs() {
  auto content = ReadWholeFile(path_);
  if (!content) return Unexpected(LoadError{LoadError::Stage::Open, std::move(content).error()});
  auto setting = ParseSetting(*content);
  if (!setting) return Unexpected(LoadError{LoadError::Stage::Parse, std::move(setting).error()});
  // s_ changes only here, after both steps succeeded, so a failed load leaves any settings already
  // attached in place.
  s_ = std::make_unique<const Setting>(std::move(*setting));
  return {};
}

const Setting& Config::GetSettings() {
  // While nothing is attached, every call tries the load again, so each failing call throws
  // afresh.
  if (!s_) {
    if (auto loaded = LoadConfigs(); !loaded) throw std::runtime_error(loaded.error().Message());
  }
  return *s_;
}

Config& NewConfig(std::string path) {
  // A function-local static is initialised exactly once, even when the first
  // calls race; later arguments are ignored.
  static Config instance(std::move(path));
  return instance;
}

}  // namespace corvane::config
