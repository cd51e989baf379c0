// The configured file logger: encodes a line (time, level, caller, message,
// separated by tabs) and hands it to the rotating writer.
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "logger/rotating_writer.h"

namespace corvane::logger {

// Lower-case name of a level as lines show it.
std::string_view LevelName(Level level) noexcept;

// "lastdir/file.cpp:57": the source file's last directory, its name, and the line.
std::string ShortCaller(const std::source_location& loc);

class FileLogger {
 public:
  FileLogger(std::unique_ptr<RotatingWriter> writer, bool addCaller, bool fixedCst);

  // The line as the file receives it, ending in one line feed.
  std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                         std::string_view message, const std::source_location& loc) const;

  // Writes one line stamped now; a failure is reported on standard error as
  // "<time> write error: <failure>" and the line is lost.
  void Write(Level level, std::string_view message, const std::source_location& loc);

 private:
  std::unique_ptr<RotatingWriter> writer_;
  const bool addCaller_;
  const bool fixedCst_;
};

}  // namespace corvane::logger
