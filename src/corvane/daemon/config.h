// The daemon's configuration: one JSON file read once at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane::config {

// "max_flows": flows each counter map holds per period unless configured.
inline constexpr uint32_t kDefaultMaxFlows = 10240;
// Every map is allocated in full when the probes load (the kernel preallocates
// hash maps), about 200 bytes plus 8 per possible CPU for each flow of each of
// the four counter maps and twice as many socket entries: near 1.2 GiB of
// kernel memory at this bound on a two-CPU host. Far larger values would fail
// at load time, long after start-up, instead of being refused with the file.
inline constexpr uint32_t kMaxMaxFlows = uint32_t{1} << 20;

// Settings in the field order the daemon's settings line shows them.
struct Setting {
  std::string LogDir;     // "log_dir": the log FILE, or "-" for standard output
  int64_t LogBackup{};    // "log_backup": rotated log files kept
  std::string LogLevel;   // "log_level": lowest level written, by name
  int64_t Interval{};     // "interval": shown only
  int64_t ElapsedTime{};  // "elapsed_time": shown only
  // Reports whose post failed are kept for a later post in up to this many
  // megabytes; 0 keeps none.
  int64_t ReportSpoolMb{};   // "report_spool_mb"
  bool ReportOnStop = true;  // "report_on_stop": report the partial period on a stop
  // Which probe set the daemon loads: "auto" (kprobes where the kernel has
  // them, else tracepoints), "kprobe" or "tracepoint".
  std::string Probes = "auto";  // "probes"
  // "max_flows": capacity of each counter map, 1..kMaxMaxFlows; the socket map
  // holds twice as many.
  uint32_t MaxFlows = kDefaultMaxFlows;
  bool operator==(const Setting&) const = default;
};

// Decodes a configuration file's content (strict rules of strict_json.h).
Expected<Setting> ParseSetting(std::string_view text);

// Why a configuration could not be loaded: the file could not be read, or its
// content could not be decoded.
struct LoadError {
  enum class Stage { Open, Parse };
  Stage stage = Stage::Open;
  Error cause;

  // "open config file failed, err:<cause>" or "parse config file failed, err:<cause>".
  std::string Message() const;
  bool operator==(const LoadError&) const = default;
};

class Config {
 public:
  explicit Config(std::string path) : path_(std::move(path)) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::string& Path() const { return path_; }

  // Reads and decodes the file and attaches the settings. On failure nothing
  // is attached; the caller decides what the failure means.
  Expected<void, LoadError> LoadConfigs();

  // The settings, loading them first if that has not happened. A load that
  // fails here throws std::runtime_error with LoadError::Message(): callers
  // that must handle a bad file call LoadConfigs first.
  const Setting& GetSettings();

 private:
  std::string path_;
  std::unique_ptr<const Setting> s_;
};

// The process's one Config: the first call creates it with path; later calls
// return it and ignore their argument.
Config& NewConfig(std::string path);

}  // namespace corvane::config
