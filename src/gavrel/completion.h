// Shell completion for a command tree: the `completion` command that prints
// the script of a shell, and the hidden `__complete` commands those scripts
// call back with the words typed so far to learn the candidates.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gavrel/cli.h"

namespace corvane::gavrel {

// The words the scripts pass after the program name: the finished words,
// then the word being completed (possibly empty).
//   __complete        candidates as "word<TAB>description" lines
//   __completeNoDesc  candidates as "word" lines
// Both end with a line ":<directive>"; 4 means "offer no file names".
inline constexpr std::string_view kCompleteCommand = "__complete";
inline constexpr std::string_view kCompleteNoDescCommand = "__completeNoDesc";
inline constexpr int kDirectiveNoFileComp = 4;

// Candidate lines (directive line included) for the words after the program name.
std::vector<std::string> Complete(cli::Command& root, const std::vector<std::string>& words,
                                  bool descriptions);

// Scripts for the program named program; with descriptions they ask
// __complete, without them __completeNoDesc.
std::string BashCompletion(std::string_view program, bool descriptions);
std::string ZshCompletion(std::string_view program, bool descriptions);
std::string FishCompletion(std::string_view program, bool descriptions);
std::string PowerShellCompletion(std::string_view program, bool descriptions);

// Adds `completion` (with bash, zsh, fish, powershell) and the hidden
// __complete commands to root.
void AddCompletionCommands(cli::Command& root);

}  // namespace corvane::gavrel
