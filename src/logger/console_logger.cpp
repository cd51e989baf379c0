#include "logger/console_logger.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace corvane::logger::console {
namespace {

// Function-local so that it is usable while other translation units are still
// being initialised (installation paths are resolved before main and may fail).
std::atomic<bool>& ToStandardOutput() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatLine(const CivilTime& local, std::string_view message,
                       const std::source_location* position) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.year,
                 local.month, local.day, local.hour, local.minute, local.second);
  if (position != nullptr) {
    fmt::format_to(std::back_inserter(out), "{}:{}: ", BaseName(position->file_name()),
                   position->line());
  }
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return fmt::to_string(out);
}

void Output(std::string_view message, const std::source_location& position) {
  const bool toStdout = ToStandardOutput().load(std::memory_order_relaxed);
  const std::string line = FormatLine(LocalCivilTime(std::chrono::system_clock::now()), message,
                                      toStdout ? &position : nullptr);
  std::FILE* stream = toStdout ? stdout : stderr;
  // One call per line keeps lines of concurrent callers whole; the flush makes
  // each line visible at once, as standard error would be.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void UseStandardOutput() noexcept {
  ToStandardOutput().store(true, std::memory_order_relaxed);
}

}  // namespace corvane::logger::console
