#include "common/common.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/files.h"
#include "logger/logger.h"

namespace corvane::common {

namespace {

struct InstallPaths {
  std::string programDir;
  std::string ipv4Db;
  std::string ipv6Db;
  std::string config;
};

const InstallPaths& Paths() {
  static const InstallPaths paths = [] {
    InstallPaths p;
    p.programDir = ProgramDirOrExit(ExecutablePath());
    p.ipv4Db = ResolveInstallPath(p.programDir, "/../conf/ipv4.mmdb");
    p.ipv6Db = ResolveInstallPath(p.programDir, "/../conf/ipv6.mmdb");
    p.config = ResolveInstallPath(p.programDir, "/../conf/cfg.json");
    return p;
  }();
  return paths;
}

// Resolve at process start, before main, so a broken installation stops the
// program before it does any work.
[[maybe_unused]] const bool kResolvedAtStart = (Paths(), true);

}  // namespace

const std::string& ProcessSelfPath() {
  return Paths().programDir;
}
const std::string& Ipv4DbFile() {
  return Paths().ipv4Db;
}
const std::string& IPv6DbFile() {
  return Paths().ipv6Db;
}
const std::string& ConfigFilePath() {
  return Paths().config;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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
  return CleanPath(path.substr(0, slash + 1));
}

Expected<std::string> ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return MakeErrorf("readlink /proc/self/exe: {}", ErrnoText(errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);  // the link may have been cut short
  }
}

std::string ProgramDirOrExit(const Expected<std::string>& executable) {
  if (!executable) {
    logger::Errorf("get the path of the running executable failed! reason: {}", executable.error());
    std::exit(-1);
  }
  return DirName(*executable);
}

}  // namespace corvane::common
