// The daemon's version, shown by -v, sent as the User-Agent of its reports and
// written into its telemetry.
#pragma once

#include <string_view>

namespace corvane {

inline constexpr std::string_view kVersion = "0.0.0.1";
inline constexpr std::string_view kBuildDate = "2022-10-17_00:00:00";

}  // namespace corvane
