// Entry of gavrel. The installation paths were resolved before main (an
// unresolvable executable path has already ended the process with 255).
#include <iostream>
#include <string>
#include <vector>

#include "gavrel/gavrel.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::gavrel::Run(args, std::cout, std::cerr);
}
