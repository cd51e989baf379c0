// Prints the installation paths the process resolved for itself, one per
// line, so a test can run copies of this program from different places.
#include <cstdio>

#include "common/common.h"

int main() {
  using namespace corvane;
  const auto& paths = common::ResolveInstallPaths();
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.error().message.c_str());
    return 255;
  }
  for (const std::string* p :
       {&common::ProcessSelfPath(), &common::Ipv4DbFile(), &common::IPv6DbFile(),
        &common::ConfigFilePath(), &common::MmdbKeyFile(), &common::LocalIspInfoPath(),
        &common::ExceptionalFlowDumpPath()}) {
    std::printf("%s\n", p->c_str());
  }
  return 0;
}
