/*
 * Resolves installation paths once from /proc/self/exe, serves them through accessors, and cleans
 * paths textually. ExecutablePath reads the link; ForExecutable takes its directory with DirName,
 * and Under joins the fixed conf and log suffixes through ResolveInstallPath, which runs
 * CleanPath. ResolveInstallPaths caches that result in a function-local static, and each accessor
 * goes through Resolved, which throws when the cached result is an error, so entries must check
 * ResolveInstallPaths first.
 */
#include "common/common.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "common/files.h"

namespace corvane::common {

namespace {

const InstallPaths& Resolved() {
  const auto& paths = ResolveInstallPaths();
  if (!paths) throw std::runtime_error(paths.error().message);
  return *paths;
}

}  // namespace

InstallPaths InstallPaths::Under(std::string_view programDir) {
  InstallPaths p;
  p.programDir = std::string(programDir);
  p.ipv4Db = ResolveInstallPath(programDir, "/../conf/ipv4.mmdb");
  p.ipv6Db = ResolveInstallPath(programDir, "/../conf/ipv6.mmdb");
  p.config = ResolveInstallPath(programDir, "/../conf/cfg.json");
  p.mmdbKey = ResolveInstallPath(programDir, "/../conf/mmdb.key");
  p.localIspInfo = ResolveInstallPath(programDir, "/../conf/local_isp.json");
  p.exceptionalFlowDump = ResolveInstallPath(programDir, "/../log/exceptional_flow.log");
  return p;
}

Expected<InstallPaths> InstallPaths::ForExecutable(const Expected<std::string>& executable) {
  if (!executable) {
    return MakeErrorf("get the path of the running executable failed! reason: {}",
                      executable.error());
  }
  return Under(DirName(*executable));
}

const Expected<InstallPaths>& ResolveInstallPaths() {
  // Initialised once, even when first calls race; immutable afterwards.
  static const Expected<InstallPaths> paths = InstallPaths::ForExecutable(ExecutablePath());
  return paths;
}

const std::string& ProcessSelfPath() {
  return Resolved().programDir;
}
const std::string& Ipv4DbFile() {
  return Resolved().ipv4Db;
}
const std::string& IPv6DbFile() {
  return Resolved().ipv6Db;
}
const std::string& ConfigFilePath() {
  return Resolved().config;
}
const std::string& MmdbKeyFile() {
  return Resolved().mmdbKey;
}
const std::string& LocalIspInfoPath() {
  return Resolved().localIspInfo;
}
const std::string& ExceptionalFlowDumpPath() {
  return Resolved().exceptionalFlowDump;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The <= lets the last part, after the final slash, be read; a trailing slash yields an empty
  // part that is skipped, and pos then passes the end.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous real part; against another ".." or nothing, a relative path
      // keeps it and a rooted one drops it: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;  // ".." of "/" is "/"
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out entirely, such as "a/..", gives "."; a rooted one gives "/".
  return out.empty() ? "." : out;
}

std::string ResolveInstallPath(std::string_view programDir, std::string_view suffix) {
  std::string joined(programDir);
  joined += suffix;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/corvane" clean to "/" rather than to the empty text.
  return CleanPath(path.substr(0, slash + 1));
}

Expected<std::string> ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return MakeErrorf("readlink /proc/self/exe: {}", ErrnoText(errno));
    // readlink gives no full length, so a result filling the whole buffer may be cut short; only a
    // shorter one is accepted.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);  // the link may have been cut short
  }
}

}  // namespace corvane::common
