/*
 * Formats log lines for a file and passes them to a RotatingWriter. A line is the time, the level
 * name, optionally the short caller, and the message, separated by tabs and ended by one line
 * feed. The two flags are fixed at construction and cannot change afterwards.
 */
#include "logger/file_logger.h"

#include <fmt/format.h>

#include <cstdio>

#include "logger/time_text.h"

namespace corvane::logger {

std::string_view LevelName(Level level) noexcept {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only for a value outside the enumerators, such as an int cast to Level.
  return "info";
}

std::string ShortCaller(const std::source_location& loc) {
  const std::string_view path = loc.file_name();
  auto cut = path.rfind('/');
  // Finds the second-to-last slash, so "/src/logger/file_logger.cpp" shows as
  // "logger/file_logger.cpp". A path like "/x.cpp" (slash at 0) shows "x.cpp", and "x/y.cpp" shows
  // whole.
  if (cut != std::string_view::npos && cut > 0) cut = path.rfind('/', cut - 1);
  const std::string_view shown = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return fmt::format("{}:{}", shown, loc.line());
}

FileLogger::FileLogger(std::unique_ptr<RotatingWriter> writer, bool addCaller, bool fixedCst)
    : writer_(std::move(writer)), addCaller_(addCaller), fixedCst_(fixedCst) {}

std::string FileLogger::FormatLine(std::chrono::system_clock::time_point t, Level level,
                                   std::string_view message,
                                   const std::source_location& loc) const {
  fmt::memory_buffer out;
  const std::string time = fixedCst_ ? TimeEncoderFixedCstZone(t) : TimeEncoder(t);
  fmt::format_to(std::back_inserter(out), "{}\t{}\t", time, LevelName(level));
  if (addCaller_) fmt::format_to(std::back_inserter(out), "{}\t", ShortCaller(loc));
  out.append(message);
  // The line feed is appended unconditionally, so a message that already ends in one produces a
  // blank line.
  out.push_back('\n');
  return fmt::to_string(out);
}

void FileLogger::Write(Level level, std::string_view message, const std::source_location& loc) {
  const auto now = std::chrono::system_clock::now();
  // The report uses the same clock reading and time encoding as the lost line, so the two can be
  // matched.
  if (auto r = writer_->Write(FormatLine(now, level, message, loc)); !r) {
    const std::string report =
        fmt::format("{} write error: {}\n",
                    fixedCst_ ? TimeEncoderFixedCstZone(now) : TimeEncoder(now), r.error().message);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace corvane::logger
