/*
 * Parses command lines against a tree of Command objects, each owning its flags and children. Find
 * walks down the tree: at each level StripFlags drops flags and their values, the first remaining
 * word is matched to a child, and ArgsMinusFirst removes that word. Execute then parses the chosen
 * command's flags with ParseFlags, which hands each dash word to ParseLong or ParseShort, and
 * those write values through Flag::Set. Finally Execute runs the command or prints its help.
 * AddHelpCommand adds a help child that runs Find again on its own words.
 */
#include "gavrel/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>

#include "base/utf8.h"
#include "gavrel/flag_value.h"

namespace corvane::gavrel::cli {
namespace {

// Lower bound of the name column in UsageString's command list; longer visible names widen it.
constexpr std::size_t kMinNamePadding = 11;
// Largest edit distance at which a subcommand is suggested for a mistyped word.
constexpr std::size_t kSuggestionDistance = 2;

std::string TrimRightSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance between a and b, ignoring ASCII letter case.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  // Two-row dynamic programme over the lower-cased copies, where prev holds the distances for the
  // previous prefix of s. Example: "stauts" and "status" differ in two adjacent letters, giving 2,
  // which is within kSuggestionDistance.
  const std::string s = ToLowerAscii(a);
  const std::string t = ToLowerAscii(b);
  std::vector<std::size_t> prev(t.size() + 1);
  std::vector<std::size_t> cur(t.size() + 1);
  for (std::size_t j = 0; j <= t.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= s.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= t.size(); ++j) {
      const std::size_t cost = s[i - 1] == t[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool LongFlagIsSwitch(Command& cmd, std::string_view name) {
  const Flag* f = cmd.FindFlag(name);
  return f != nullptr && f->IsSwitch();
}

bool ShortFlagIsSwitch(Command& cmd, std::string_view name) {
  const Flag* f = name.size() == 1 ? cmd.FindShorthand(name[0]) : nullptr;
  return f != nullptr && f->IsSwitch();
}

// A word that is a flag expecting its value in the next word.
bool TakesNextWord(Command& cmd, std::string_view s) {
  // "--out=x" carries its own value. "--out" takes the next word unless the flag is a switch, and
  // so does an unknown long flag, because FindFlag then returns null. A short flag takes the next
  // word only as a bare two-character word such as "-o" for a non-switch, never inside a group
  // like "-vo".
  if (s.find('=') != std::string_view::npos) return false;
  if (StartsWith(s, "--")) return !LongFlagIsSwitch(cmd, s.substr(2));
  return s.size() == 2 && s[0] == '-' && !ShortFlagIsSwitch(cmd, s.substr(1));
}

// The words of args that are neither flags nor flag values, up to "--".
std::vector<std::string> StripFlags(const std::vector<std::string>& args, Command& cmd) {
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (TakesNextWord(cmd, s)) {
      // A flag value is skipped, unless it is the last word: that one stays
      // for the flag parser to report.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// args without the first word that is x and not a flag value.
std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, Command& cmd,
                                        std::string_view x) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (TakesNextWord(cmd, s)) {
      // Flag values are skipped so that a value equal to x is not the word removed. With --out
      // taking a value, ["--out", "run", "run"] becomes ["--out", "run"].
      ++i;
      continue;
    }
    if (!StartsWith(s, "-") && s == x) {
      std::vector<std::string> rest(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return rest;
    }
  }
  return args;
}

std::string UnknownCommand(std::string_view word, const Command& cmd, bool suggest) {
  std::string msg = fmt::format("unknown command {} for {}", Quote(word), Quote(cmd.CommandPath()));
  if (suggest) {
    const auto suggestions = cmd.SuggestionsFor(word);
    if (!suggestions.empty()) {
      msg += "\n\nDid you mean this?\n";
      for (const auto& s : suggestions) msg += fmt::format("\t{}\n", s);
    }
  }
  return msg;
}

Unexpected<Error> InvalidArgument(const Flag& flag, std::string_view value, const Error& why) {
  const std::string name = flag.Shorthand != '\0'
                               ? fmt::format("-{}, --{}", flag.Shorthand, flag.Name)
                               : fmt::format("--{}", flag.Name);
  return MakeErrorf("invalid argument {} for {} flag: {}", Quote(value), Quote(name), why.message);
}

Expected<void> SetFlag(Flag& flag, std::string_view value) {
  if (auto r = flag.Set(value); !r) return InvalidArgument(flag, value, r.error());
  return {};
}

// One "--name[=value]" word; value from the next word for flags that need one.
Expected<void> ParseLong(Command& cmd, const std::string& s, std::vector<std::string>& rest) {
  std::string_view name = std::string_view(s).substr(2);
  // Rejects "--" followed by a dash or an equals sign, as in "---x" or "--=x". A bare "--" never
  // reaches here because ParseFlags handles it first.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return MakeErrorf("bad flag syntax: {}", s);
  }
  std::optional<std::string_view> value;
  if (const auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* flag = cmd.FindFlag(name);
  if (flag == nullptr) return MakeErrorf("unknown flag: --{}", name);
  // An explicit "--name=" sets an empty value, and a switch given alone is set to "true".
  // Otherwise the next word is taken, even when it starts with a dash.
  if (value) return SetFlag(*flag, *value);
  if (flag->IsSwitch()) return SetFlag(*flag, "true");
  if (rest.empty()) return MakeErrorf("flag needs an argument: {}", s);
  const std::string next = rest.front();
  rest.erase(rest.begin());
  return SetFlag(*flag, next);
}

// A "-abc" word: switches may be grouped; a flag that needs a value takes the
// rest of the word ("-i5", "-i=5") or else the next word.
Expected<void> ParseShort(Command& cmd, const std::string& s, std::vector<std::string>& rest) {
  std::string_view shorthands = std::string_view(s).substr(1);
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    Flag* flag = cmd.FindShorthand(c);
    if (flag == nullptr) {
      return MakeErrorf("unknown shorthand flag: '{}' in -{}", c, shorthands);
    }
    std::string value;
    std::string_view remaining = shorthands.substr(1);
    // Checked before the switch case, so "-v=false" also assigns to a switch. Example: in "-vi5",
    // with -v a switch and -i not, v gets "true" and then i takes the rest of the word, "5".
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      remaining = {};
    } else if (flag->IsSwitch()) {
      value = "true";
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      remaining = {};
    } else if (!rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
    } else {
      return MakeErrorf("flag needs an argument: '{}' in -{}", c, shorthands);
    }
    if (auto r = SetFlag(*flag, value); !r) return r;
    shorthands = remaining;
  }
  return {};
}

}  // namespace

std::string_view Flag::ValueKind() const {
  // A bool target returns empty, so switches show no value kind in FlagUsages.
  if (std::holds_alternative<uint32_t*>(Target)) return "uint32";
  if (std::holds_alternative<std::string*>(Target)) return "string";
  return {};
}

Expected<void> Flag::Set(std::string_view value) {
  // The target is written and Changed is set only after the text has parsed; a failed parse leaves
  // both as they were.
  if (auto* b = std::get_if<bool*>(&Target)) {
    auto v = ParseBool(value);
    if (!v) return Unexpected<Error>(v.error());
    **b = *v;
  } else if (auto* u = std::get_if<uint32_t*>(&Target)) {
    auto v = ParseUint32(value);
    if (!v) return Unexpected<Error>(v.error());
    **u = *v;
  } else {
    *std::get<std::string*>(Target) = std::string(value);
  }
  Changed = true;
  return {};
}

Command::Command(std::string use, std::string short_text, Action run)
    : Use(std::move(use)), Short(std::move(short_text)), Run(std::move(run)) {}

std::string Command::Name() const {
  // The first word of Use, so "help [command]" gives "help"; a Use without a blank is the whole
  // name.
  return Use.substr(0, Use.find(' '));
}

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() {
  return parent_ != nullptr ? parent_->Root() : *this;
}

void Command::AddFlag(Flag flag) {
  flags_.push_back(std::move(flag));
}

Flag* Command::FindFlag(std::string_view name) {
  for (auto& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

Flag* Command::FindShorthand(char c) {
  if (c == '\0') return nullptr;
  for (auto& f : flags_) {
    if (f.Shorthand == c) return &f;
  }
  return nullptr;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The reference is taken before the unique_ptr moves into children_. The object itself does not
  // move, so the returned reference survives the re-sort.
  Command& added = *child;
  child->parent_ = this;
  children_.push_back(std::move(child));
  // Kept in name order: lists and suggestions show them alphabetically.
  std::stable_sort(children_.begin(), children_.end(),
                   [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return added;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

bool Command::IsAvailable() const {
  if (Hidden) return false;
  // The parent's help command is left out of suggestions and of HasAvailableSubCommands, though
  // UsageString still lists it.
  if (parent_ != nullptr && parent_->help_ == this) return false;
  return Run != nullptr || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

void Command::AddHelpFlags() {
  if (FindFlag("help") == nullptr) {
    AddFlag(Flag{"help", 'h', "help for " + Name(), &help_requested_});
  }
  // Recurses only into the children present at the time of the call, so commands added later get
  // no help flag. An existing "help" flag is left in place.
  for (auto& c : children_) c->AddHelpFlags();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + Use : Use;
  if (!DisableFlagsInUseLine && !flags_.empty() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string Command::FlagUsages() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::vector<std::string> lefts;
  std::size_t longest = 0;
  for (const Flag* f : sorted) {
    // Six blanks stand where "-x, " would be, so long names line up whether or not a flag has a
    // shorthand.
    std::string left = f->Shorthand != '\0' ? fmt::format("  -{}, --{}", f->Shorthand, f->Name)
                                            : fmt::format("      --{}", f->Name);
    if (!f->ValueKind().empty()) left += fmt::format(" {}", f->ValueKind());
    longest = std::max(longest, left.size());
    lefts.push_back(std::move(left));
  }
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Help texts start three blanks past the longest left part.
    out += PadRight(lefts[i], longest + 3) + sorted[i]->Usage + "\n";
  }
  return out;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Run) out += "\n  " + UseLine();
  const bool subcommands = HasAvailableSubCommands();
  if (subcommands) {
    out += "\n  " + CommandPath() + " [command]";
    std::size_t padding = kMinNamePadding;
    for (const auto& c : children_) {
      if (!c->Hidden) padding = std::max(padding, c->Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const auto& c : children_) {
      if (c->IsAvailable() || c.get() == help_) {
        out += "\n  " + PadRight(c->Name(), padding) + " " + c->Short;
      }
    }
  }
  if (!flags_.empty()) out += "\n\nFlags:\n" + TrimRightSpace(FlagUsages());
  if (subcommands) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  std::string out;
  // Long wins over Short, and when both are empty no description paragraph is printed.
  if (const std::string& top = Long.empty() ? Short : Long; !top.empty()) {
    out = TrimRightSpace(top) + "\n\n";
  }
  if (Run || !children_.empty()) out += UsageString();
  return out;
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  const std::string lowered = ToLowerAscii(typed);
  for (const auto& c : children_) {
    if (!c->IsAvailable()) continue;
    const std::string name = c->Name();
    // A child qualifies by edit distance or by its lower-cased name starting with the typed word,
    // so "ver" suggests "version". Unavailable children are never suggested.
    if (Levenshtein(typed, name) <= kSuggestionDistance ||
        StartsWith(ToLowerAscii(name), lowered)) {
      out.push_back(name);
    }
  }
  return out;
}

Found Find(Command& root, const std::vector<std::string>& args, Expected<void>* error) {
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  for (;;) {
    // Flags are stripped using the current command's flags at each level. Example: root has a
    // non-switch --out and a child sub, and the words are ["--out", "x", "sub", "a"]. The
    // remaining words are ["sub", "a"], so "sub" is removed to leave ["--out", "x", "a"]. Under
    // sub, the unknown --out still skips "x", and "a" matches no child, so sub is found with those
    // three words.
    const auto words = StripFlags(rest, *cmd);
    if (words.empty()) break;
    Command* next = cmd->FindChild(words.front());
    if (next == nullptr) break;
    rest = ArgsMinusFirst(rest, *cmd, words.front());
    cmd = next;
  }
  // Only the root rejects a word that names no command here; the other
  // commands pass their words on (or reject them after their flags are parsed).
  if (error != nullptr && cmd->Parent() == nullptr && !cmd->NoArgs && !cmd->Commands().empty()) {
    if (const auto words = StripFlags(rest, *cmd); !words.empty()) {
      *error = MakeError(UnknownCommand(words.front(), *cmd, true));
    }
  }
  return Found{cmd, std::move(rest)};
}

Expected<std::vector<std::string>> ParseFlags(Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  while (!rest.empty()) {
    const std::string s = rest.front();
    rest.erase(rest.begin());
    // A lone "-" or any word not starting with a dash is positional, and flags may appear between
    // positional words.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), rest.begin(), rest.end());
      break;
    }
    const auto r = s[1] == '-' ? ParseLong(cmd, s, rest) : ParseShort(cmd, s, rest);
    if (!r) return Unexpected<Error>(r.error());
  }
  return positional;
}

Expected<void> Execute(Command& root, const std::vector<std::string>& args, Streams io) {
  Expected<void> found_ok;
  Found found = Find(root, args, &found_ok);
  Command& cmd = *found.command;
  // A wrong command word prints only a pointer to --help, while a flag error below prints the
  // whole usage of the command found.
  if (!found_ok) {
    io.err << "Error: " << found_ok.error().message << "\n"
           << fmt::format("Run '{} --help' for usage.\n", cmd.CommandPath());
    return Unexpected<Error>(found_ok.error());
  }
  auto reject = [&](const Error& e) -> Expected<void> {
    io.err << "Error: " << e.message << "\n" << cmd.UsageString() << "\n";
    return Unexpected<Error>(e);
  };

  std::vector<std::string> positional = found.args;
  if (!cmd.DisableFlagParsing) {
    auto parsed = ParseFlags(cmd, found.args);
    if (!parsed) return reject(parsed.error());
    positional = std::move(*parsed);
    // Help is checked only after all flags have parsed, so "--help --bad" still fails on the
    // unknown flag.
    if (cmd.HelpRequested()) {
      io.out << cmd.HelpString();
      return {};
    }
  }
  if (!cmd.Run) {
    io.out << cmd.HelpString();
    return {};
  }
  // With NoArgs, leftover words are reported like an unknown command, without suggestions.
  if (cmd.NoArgs && !positional.empty()) {
    return reject(Error(UnknownCommand(positional.front(), cmd, false)));
  }
  cmd.Run(cmd, positional, io);
  return {};
}

void AddHelpCommand(Command& root) {
  const std::string program = root.Name();
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      [](Command& self, const std::vector<std::string>& args, Streams io) {
        // The topic is looked up from the root with the words after help, so "help sub" prints
        // sub's help and no words prints the root's.
        Command& top = self.Root();
        Expected<void> ok;
        const Found topic = Find(top, args, &ok);
        if (!ok) {
          std::string words;
          for (const auto& a : args) words += (words.empty() ? "" : " ") + BackQuote(a);
          io.err << "Unknown help topic [" << words << "]\n" << top.UsageString();
          return;
        }
        io.out << topic.command->HelpString();
      });
  help->Long = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      program);
  root.SetHelpCommand(&root.AddCommand(std::move(help)));
}

}  // namespace corvane::gavrel::cli
