// The operator's tool: root command and entry.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "gavrel/cli.h"

namespace corvane::gavrel {

// The whole command tree: set, show, help, completion and the hidden
// completion requests, each with -h/--help.
std::unique_ptr<cli::Command> NewRootCommand();

// Runs the tool on the words after the program name. Results go to out, the
// parser's diagnostics to err; a rejected command line repeats its message on
// out. Returns the exit status: 0 when the command line was accepted, 1 when not.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace corvane::gavrel
