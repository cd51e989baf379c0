// Installation paths shared by both programs, found from the real location of
// the running executable: the executables' directory is the program
// directory, and the data files lie in its siblings conf and log.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane::common {

// Every file of an installation, from its program directory.
struct InstallPaths {
  std::string programDir;           // the running executable's directory, links resolved
  std::string ipv4Db;               // <program dir>/../conf/ipv4.mmdb, normalised
  std::string ipv6Db;               // <program dir>/../conf/ipv6.mmdb
  std::string config;               // <program dir>/../conf/cfg.json
  std::string mmdbKey;              // <program dir>/../conf/mmdb.key
  std::string localIspInfo;         // <program dir>/../conf/local_isp.json
  std::string exceptionalFlowDump;  // <program dir>/../log/exceptional_flow.log

  // The paths of the installation whose program directory is programDir (absolute).
  static InstallPaths Under(std::string_view programDir);
  // The paths of the installation holding the executable, or the error line
  // the programs print when the executable's path is unknown:
  // "get the path of the running executable failed! reason: <error>".
  static Expected<InstallPaths> ForExecutable(const Expected<std::string>& executable);
};

// The running program's installation paths, resolved on the first call and
// kept for the life of the process. Each program's entry calls it before
// anything else and ends with status 255 when it fails.
const Expected<InstallPaths>& ResolveInstallPaths();

// The fields of ResolveInstallPaths(). Only valid once the entry has checked
// that resolution succeeded; otherwise they throw std::runtime_error.
const std::string& ProcessSelfPath();
const std::string& Ipv4DbFile();
const std::string& IPv6DbFile();
const std::string& ConfigFilePath();
const std::string& MmdbKeyFile();
const std::string& LocalIspInfoPath();
const std::string& ExceptionalFlowDumpPath();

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

}  // namespace corvane::common
