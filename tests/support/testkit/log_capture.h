// The daemon's file log as tests read it: set up once per test
// program at debug level in a temporary file.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace corvane::testkit {

// The daemon's file log, set up once for the whole test program at debug level.

class LogFile {
 public:
  static LogFile& Get() {
    static LogFile log;
    return log;
  }
  // Lines written since the last call.
  std::string Take() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::ostringstream out;
    out << in.rdbuf();
    offset_ += out.str().size();
    return out.str();
  }

 private:
  LogFile() {
    path_ = std::filesystem::temp_directory_path() /
            ("corvane_test_" + std::to_string(::getpid()) + ".log");
    logger::LogInit({.level = "debug",
                     .path = path_.string(),
                     .maxSizeMB = 100,
                     .maxBackups = 1,
                     .maxAgeDays = 1,
                     .fixedCst = true});
    Take();
  }
  ~LogFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::filesystem::path path_;
  std::size_t offset_ = 0;
};

// The messages (after the time, level and caller fields) of the lines at a level.
inline std::vector<std::string> Messages(const std::string& text, std::string_view level) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  const std::string tag = "\t" + std::string(level) + "\t";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(tag);
    if (at == std::string::npos) continue;
    const auto caller = line.find('\t', at + tag.size());
    if (caller != std::string::npos) out.push_back(line.substr(caller + 1));
  }
  return out;
}

}  // namespace corvane::testkit
