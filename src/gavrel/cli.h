// A small command-line parser with subcommands: finds the command named by
// the words, parses its flags (--isp 5, --isp=5, -i 5, -i5, grouped switches
// -ci, --switch=false), and writes the help, usage and error texts.
//
// The command tree is data: each Command lists its flags, bound to the
// variables they set, and an action. Nothing here knows the tool's commands.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace corvane::gavrel::cli {

struct Flag {
  std::string Name;   // long name, used as --Name
  char Shorthand{};   // used as -Shorthand; '\0' for none
  std::string Usage;  // help text
  std::variant<bool*, uint32_t*, std::string*> Target;
  bool Changed = false;  // given on this command line

  // Switches take no value unless one is attached with '='.
  bool IsSwitch() const { return std::holds_alternative<bool*>(Target); }
  // The value kind shown in help: "uint32" or "string"; empty for a switch.
  std::string_view ValueKind() const;
  // Converts and stores value; the conversion error on failure.
  Expected<void> Set(std::string_view value);
};

class Command;

// Where a command writes: its results to out, diagnostics to err.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

using Action = std::function<void(Command& self, const std::vector<std::string>& args, Streams io)>;

class Command {
 public:
  Command(std::string use, std::string short_text, Action run = nullptr);

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Use;    // first word is the name; the rest shows in the usage line
  std::string Short;  // one line, in command lists and at the top of the help
  std::string Long;   // replaces Short at the top of the help when set
  Action Run;         // none: the command only groups subcommands and prints its help
  bool Hidden = false;
  // Positional words are an error ("unknown command") instead of being passed on.
  bool NoArgs = false;
  // Every word goes to the action as it is, flags included.
  bool DisableFlagParsing = false;
  // The usage line shows no "[flags]".
  bool DisableFlagsInUseLine = false;

  std::string Name() const;
  std::string CommandPath() const;  // "gavrel show"
  Command* Parent() const { return parent_; }
  Command& Root();

  void AddFlag(Flag flag);
  std::vector<Flag>& Flags() { return flags_; }
  const std::vector<Flag>& Flags() const { return flags_; }
  Flag* FindFlag(std::string_view name);
  Flag* FindShorthand(char c);

  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* FindChild(std::string_view name) const;
  // Listed, suggested and counted as a subcommand: not hidden, not the help
  // command, and runnable or grouping available subcommands.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  // Adds -h/--help ("help for <name>") to this command and all its descendants.
  void AddHelpFlags();
  bool HelpRequested() const { return help_requested_; }
  // Marks this child as the parser's own help command (listed, never suggested).
  void SetHelpCommand(Command* help) { help_ = help; }
  Command* HelpCommand() const { return help_; }

  std::string UseLine() const;
  std::string UsageString() const;  // "Usage:" to the end of the help
  std::string HelpString() const;   // the short (or long) text, an empty line, the usage
  std::string FlagUsages() const;

  // Subcommand names close to a mistyped word, in alphabetical order.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

 private:
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Command* help_ = nullptr;
  bool help_requested_ = false;
};

// A command and the words left for it after the command path.
struct Found {
  Command* command;
  std::vector<std::string> args;
};

// The command named by the words (flags and their values skipped); an
// unknown first word of the root gives "unknown command ..." with suggestions.
Found Find(Command& root, const std::vector<std::string>& args, Expected<void>* error = nullptr);

// Parses the flags of cmd from args; the positional words on success.
Expected<std::vector<std::string>> ParseFlags(Command& cmd, const std::vector<std::string>& args);

// Runs the command named by args (the words after the program name). On a
// rejected command line the error text and the usage are written on io.err
// and the error is returned; the caller shows it and ends with status 1.
Expected<void> Execute(Command& root, const std::vector<std::string>& args, Streams io);

// Adds the `help [command]` command, which prints the help of the named command.
void AddHelpCommand(Command& root);

}  // namespace corvane::gavrel::cli
