// The plain console logger: the process's standard line logger. Each message is
// one line "2024/09/29 10:33:22 message" in local time on standard error, or, once
// switched to standard output, "2024/09/29 10:33:22 file.cpp:57: message".
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "logger/time_text.h"

namespace corvane::logger::console {

// The line for `message` at local time `local`; `position` (base name and line)
// is shown when given. A line feed is added unless the message ends with one.
std::string FormatLine(const CivilTime& local, std::string_view message,
                       const std::source_location* position);

// Writes one line; `position` shows only after UseStandardOutput().
void Output(std::string_view message, const std::source_location& position);

// Moves the console logger to standard output and adds the short source
// position to its prefix.
void UseStandardOutput() noexcept;

}  // namespace corvane::logger::console
