/*
 * Assembles the gavrel command tree (a root that prints its own help, the set and show
 * subcommands, help, completion and -h/--help) and runs it on a command line, turning the parser's
 * verdict into the process exit status that main returns.
 */
#include "gavrel/gavrel.h"

#include <ostream>

#include "gavrel/completion.h"
#include "gavrel/set.h"
#include "gavrel/show.h"

namespace corvane::gavrel {

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>("gavrel", "set and view ISP traffic information",
                                             [](cli::Command& self, const std::vector<std::string>&,
                                                cli::Streams io) { io.out << self.HelpString(); });
  root->AddCommand(NewSetCommand());
  root->AddCommand(NewShowCommand());
  cli::AddHelpCommand(*root);
  AddCompletionCommands(*root);
  root->AddHelpFlags();
  return root;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto root = NewRootCommand();
  if (auto r = cli::Execute(*root, args, cli::Streams{out, err}); !r) {
    out << r.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace corvane::gavrel
