// Entry of gavrel.
#include <iostream>
#include <string>
#include <vector>

#include "common/common.h"
#include "gavrel/gavrel.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  using namespace corvane;
  // The tool's files lie in its installation; without its own path it has none.
  if (const auto& paths = common::ResolveInstallPaths(); !paths) {
    logger::Errorf("{}", paths.error());
    return 255;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  return gavrel::Run(args, std::cout, std::cerr);
}
