// Process-wide leveled logger.
//
// Two call styles at the levels debug, info and error:
//   print style   Info("local isp path", path, 42);   operands in their default text form
//   format style  Infof("read {} flows", n);            {fmt} syntax; no operands: text unchanged
// Each call records the position of the calling statement. Before LogInit (and
// always in the tool) lines go to the plain console logger on standard error.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/expected.h"

namespace corvane::logger {

enum class Level : int {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5
};

// Level name to level; any name not in the fixed list gives Info.
Level getLevel(std::string_view name);

// How LogInit sets the logger up.
struct LogOptions {
  bool addCaller = true;   // each line names its caller's file and line
  std::string level;       // lowest level written, by name (see getLevel)
  std::string path;        // the log file, or "-" for the console on standard output
  int64_t maxSizeMB = 0;   // rotation size; 0 means the writer's default
  int64_t maxBackups = 0;  // rotated files kept by count; 0 keeps any number
  int64_t maxAgeDays = 0;  // rotated files kept by age; 0 keeps any age
  bool fixedCst = false;   // time stamps in the fixed zone eight hours east of UTC
};

// Sets up the file logger (or, for path "-", moves the console logger to
// standard output). Called once, at start-up, before other threads log.
void LogInit(const LogOptions& options, std::source_location loc = std::source_location::current());

namespace detail {

// True when a line at this level would be written: always with the console
// logger, and with the file logger only at or above the configured level.
bool Enabled(Level level) noexcept;

// Emits a finished message through whichever logger is active.
void Emit(Level level, std::string_view message, const std::source_location& loc);

// Whether the console logger is the one in use (joins print-style operands differently).
bool ConsoleActive() noexcept;

template <typename T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

// Default text form of one operand: numbers in decimal, texts as they are, an
// error as its message, a missing value as "<nil>".
template <typename T>
void AppendOperand(fmt::memory_buffer& out, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    fmt::format_to(std::back_inserter(out), "<nil>");
  } else if constexpr (std::is_pointer_v<T> && !kIsText<T>) {
    if (v == nullptr) {
      fmt::format_to(std::back_inserter(out), "<nil>");
    } else {
      fmt::format_to(std::back_inserter(out), "{}", fmt::ptr(v));
    }
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    fmt::format_to(std::back_inserter(out), "{}", v.message());
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    fmt::format_to(std::back_inserter(out), "{}", v.what());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Print-style message. The file logger puts one blank between every two
// operands; the console logger only between two operands that are both non-texts.
template <typename... Args>
std::string JoinOperands(bool console, const Args&... args) {
  fmt::memory_buffer out;
  bool first = true;
  bool prevText = false;
  [[maybe_unused]] auto one = [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    constexpr bool text = kIsText<V>;
    if (!first && (!console || (!text && !prevText))) out.push_back(' ');
    AppendOperand(out, v);
    first = false;
    prevText = text;
  };
  (one(args), ...);
  return fmt::to_string(out);
}

template <typename... Args>
void Print(Level level, const std::source_location& loc, const Args&... args) {
  if (!Enabled(level)) return;
  Emit(level, JoinOperands(ConsoleActive(), args...), loc);
}

// A format text together with the position of the statement that passed it.
template <typename... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

template <typename... Args>
void Printf(Level level, const FormatWithLocation<Args...>& f, Args&&... args) {
  if (!Enabled(level)) return;
  if constexpr (sizeof...(Args) == 0) {
    // Without operands the file logger writes the text unchanged; {fmt} still
    // turns "{{" into "{" for the console, which processes every format text.
    if (ConsoleActive()) {
      Emit(level, fmt::format(f.fmt), f.loc);
    } else {
      const fmt::string_view text = f.fmt;
      Emit(level, std::string_view(text.data(), text.size()), f.loc);
    }
  } else {
    Emit(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
}

}  // namespace detail

// Print style. Class templates with a deduction guide, so that the caller's
// position can follow the operand pack as a default argument.
#define CORVANE_PRINT_STYLE(Name, Lvl)                                          \
  template <typename... Args>                                                   \
  struct Name {                                                                 \
    explicit Name(const Args&... args,                                          \
                  std::source_location loc = std::source_location::current()) { \
      detail::Print(Lvl, loc, args...);                                         \
    }                                                                           \
  };                                                                            \
  template <typename... Args>                                                   \
  Name(const Args&...) -> Name<Args...>;

CORVANE_PRINT_STYLE(Debug, Level::Debug)
CORVANE_PRINT_STYLE(Info, Level::Info)
CORVANE_PRINT_STYLE(Error, Level::Error)
#undef CORVANE_PRINT_STYLE

template <typename... Args>
void Debugf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Printf(Level::Debug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Printf(Level::Info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Printf(Level::Error, f, std::forward<Args>(args)...);
}

// The plain console logger, used directly for fatal start-up messages: writes
// the line (with the caller's short position in the "-" mode) and ends the
// process with exit status 1.
namespace console {
[[noreturn]] void FatalMessage(std::string_view message, const std::source_location& loc);

template <typename... Args>
[[noreturn]] void Fatalf(detail::FormatWithLocation<std::type_identity_t<Args>...> f,
                         Args&&... args) {
  FatalMessage(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
}  // namespace console

// Go-style text of an elapsed time, as the elapsed-time lines print it
// ("1.5ms", "2.000123s", "350ns", "0s").
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace corvane::logger
