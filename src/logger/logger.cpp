#include "logger/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace corvane::logger {

Level getLevel(std::string_view name) {
  if (name == "debug" || name == "Debug") return Level::Debug;
  if (name == "info" || name == "Info") return Level::Info;
  if (name == "warn" || name == "Warn") return Level::Warn;
  if (name == "error" || name == "Error") return Level::Error;
  if (name == "dpainc" || name == "Dpainc") return Level::DPanic;
  if (name == "panic" || name == "Panic") return Level::Panic;
  if (name == "fatal" || name == "Fatal") return Level::Fatal;
  return Level::Info;
}

void LogInit(bool, std::string_view, const std::string&, int64_t, int64_t, int64_t, bool, bool,
             std::source_location) {}

namespace {
void ConsoleWrite(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

namespace detail {
bool Enabled(Level) noexcept {
  return true;
}
void Emit(Level, std::string_view message, const std::source_location&) {
  ConsoleWrite(message);
}
bool ConsoleActive() noexcept {
  return true;
}
}  // namespace detail

namespace console {
void FatalMessage(std::string_view message, const std::source_location&) {
  ConsoleWrite(message);
  std::exit(1);
}
}  // namespace console

std::string DurationText(std::chrono::nanoseconds d) {
  return fmt::format("{}ns", d.count());
}

}  // namespace corvane::logger
