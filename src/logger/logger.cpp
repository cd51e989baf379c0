#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "logger/console_logger.h"
#include "logger/file_logger.h"
#include "logger/rotating_writer.h"

namespace corvane::logger {
namespace {

constexpr std::string_view kStartRule =
    "----------------------------------------------------------------------";
static_assert(kStartRule.size() == 70);

// The process-wide logger state. Function-local, so it is ready when code in
// other translation units logs during their static initialisation.
struct State {
  // Set once by LogInit and never destroyed: threads may log until the very end
  // of the process, and nothing closes the log file.
  std::atomic<FileLogger*> log{nullptr};
  std::atomic<int> level{static_cast<int>(Level::Info)};
};

State& GlobalState() {
  static State state;
  return state;
}

// Creates the log file when it is missing. Readable by everyone but writable
// only by the owner: other users must not be able to forge the daemon's lines.
void CreateLogFileIfMissing(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return;           // shows when the first line is written
  ::fchmod(fd.Get(), 0644);  // exactly, whatever the file-creation mask
}

}  // namespace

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

void LogInit(const LogOptions& options, std::source_location loc) {
  if (options.path == "-") {
    console::UseStandardOutput();
    return;
  }
  State& state = GlobalState();
  if (state.log.load(std::memory_order_acquire) != nullptr) return;  // set once per process

  CreateLogFileIfMissing(options.path);
  auto writer = std::make_unique<RotatingWriter>(RotatingWriterOptions{
      .filename = options.path,
      .maxSizeMB = options.maxSizeMB,
      .maxBackups = options.maxBackups,
      .maxAgeDays = options.maxAgeDays,
      .now = {},
  });
  state.level.store(static_cast<int>(getLevel(options.level)), std::memory_order_relaxed);
  state.log.store(new FileLogger(std::move(writer), options.addCaller, options.fixedCst),
                  std::memory_order_release);

  detail::Print(Level::Info, loc, "");
  detail::Print(Level::Info, loc, kStartRule);
}

namespace detail {

bool Enabled(Level level) noexcept {
  const State& state = GlobalState();
  if (state.log.load(std::memory_order_acquire) == nullptr) return true;
  return static_cast<int>(level) >= state.level.load(std::memory_order_relaxed);
}

void Emit(Level level, std::string_view message, const std::source_location& loc) {
  if (FileLogger* log = GlobalState().log.load(std::memory_order_acquire)) {
    log->Write(level, message, loc);
    return;
  }
  // The console shows where the logger forwarded the line, one position per level.
  switch (level) {
    case Level::Debug:
      console::Output(message, std::source_location::current());
      return;
    case Level::Error:
      console::Output(message, std::source_location::current());
      return;
    default:
      console::Output(message, std::source_location::current());
      return;
  }
}

bool ConsoleActive() noexcept {
  return GlobalState().log.load(std::memory_order_acquire) == nullptr;
}

}  // namespace detail

namespace console {

void FatalMessage(std::string_view message, const std::source_location& loc) {
  Output(message, loc);
  // End at once, like an exit from a signal handler would: other threads may
  // still be logging, so static destructors must not run under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace console

namespace {

// Appends the digits of v / 10^prec as a fraction ".ddd" without trailing zeros
// (nothing when the fraction is zero) and returns v / 10^prec.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Through unsigned arithmetic so that the most negative value has a magnitude.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  std::string text;
  if (u < 1'000'000'000ULL) {
    std::string fraction;
    std::string_view unit;
    if (u < 1'000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      u = AppendFraction(fraction, u, 3);
      unit = "\u00b5s";
    } else {
      u = AppendFraction(fraction, u, 6);
      unit = "ms";
    }
    text = std::to_string(u) + fraction + std::string(unit);
  } else {
    std::string fraction;
    u = AppendFraction(fraction, u, 9);
    text = std::to_string(u % 60) + fraction + "s";
    u /= 60;
    if (u > 0) {
      text = std::to_string(u % 60) + "m" + text;
      u /= 60;
      if (u > 0) text = std::to_string(u) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

}  // namespace corvane::logger
