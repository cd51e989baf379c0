// Prints the installation paths the process resolved for itself, one per
// line, so a test can run copies of this program from different places.
#include <cstdio>

#include "common/common.h"
#include "common/global.h"

int main() {
  using namespace corvane;
  for (const std::string* p :
       {&common::ProcessSelfPath(), &common::Ipv4DbFile(), &common::IPv6DbFile(),
        &common::ConfigFilePath(), &global::ProcessSelfPath(), &global::LocalIspInfoPath(),
        &global::ExceptionalFlowDumpPath()}) {
    std::printf("%s\n", p->c_str());
  }
  return 0;
}
