// Installation paths shared by both programs, resolved once when the process
// starts (before main) from the real location of the running executable:
// the executables' directory is the program directory, and the data files lie
// in its sibling directory conf.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace corvane::common {

// The program directory (the running executable's directory, symbolic links resolved).
const std::string& ProcessSelfPath();
// <program dir>/../conf/ipv4.mmdb, normalised.
const std::string& Ipv4DbFile();
// <program dir>/../conf/ipv6.mmdb, normalised.
const std::string& IPv6DbFile();
// <program dir>/../conf/cfg.json, normalised.
const std::string& ConfigFilePath();

// Lexically cleaned path: doubled separators, "." and ".." resolved textually;
// ".." of "/" is "/"; an empty path gives ".".
std::string CleanPath(std::string_view path);

// programDir (absolute) followed by suffix, cleaned: ("/opt/x/bin",
// "/../conf/ipv4.mmdb") gives "/opt/x/conf/ipv4.mmdb".
std::string ResolveInstallPath(std::string_view programDir, std::string_view suffix);

// The directory part of a path, cleaned ("/corvane" gives "/").
std::string DirName(std::string_view path);

// The absolute path of the running executable, from /proc/self/exe.
Expected<std::string> ExecutablePath();

// The program directory, or, when the executable's path is unknown, an error
// line through the logger and exit status 255. Used by the start-up of the
// units that keep installation paths.
std::string ProgramDirOrExit(const Expected<std::string>& executable);

}  // namespace corvane::common
