/*
 * Computes shell-completion candidates for a cli::Command tree and builds the bash, zsh, fish and
 * PowerShell scripts that ask the program for them. Complete separates the word being completed
 * from the finished words, reaches the command with cli::Find, and reads the remaining words with
 * ScanWords to learn which flags were given and whether a flag value is expected. From that it
 * offers flags, subcommands or nothing, and always ends with the directive line.
 * AddCompletionCommands adds a `completion` group with one script command per shell, plus two
 * hidden commands the scripts call back, one with descriptions and one without.
 */
#include "gavrel/completion.h"

#include <fmt/format.h>

#include <ostream>
#include <set>

namespace corvane::gavrel {
namespace {

using cli::Command;
using cli::Flag;

// What the finished words after the command path say about the next word.
struct Scan {
  std::set<std::string> given;  // long names of the flags already given
  bool value_pending = false;   // the last word is a flag waiting for its value
  // Words that are neither flags nor flag values, and every word after "--".
  std::vector<std::string> positional;
};

// Reads words the way the parser does: "--name", "--name=v", "-x", "-xv", "-x=v" and grouped
// switches. A flag without an attached value that is not a switch takes the next word. When that
// flag is the last finished word, its value is the word being completed, so value_pending is set.
Scan ScanWords(Command& cmd, const std::vector<std::string>& words) {
  Scan scan;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool last = i + 1 == words.size();
    // "--" ends the flags, so everything after it is positional.
    if (w == "--") {
      scan.positional.insert(scan.positional.end(), words.begin() + static_cast<long>(i) + 1,
                             words.end());
      break;
    }
    // A lone "-" is shorter than two characters, so it counts as positional, like any word not
    // starting with '-'.
    if (w.size() < 2 || w[0] != '-') {
      scan.positional.push_back(w);
      continue;
    }
    if (w[1] == '-') {
      // Takes the name up to '='. For "--isp=5", '=' is at 5 and the name starts at 2, so the
      // length is 3, giving "isp".
      const std::string name =
          w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
      Flag* f = cmd.FindFlag(name);
      // An unknown long flag is passed over without taking the next word, because there is no way
      // to tell whether it expects a value.
      if (f == nullptr) continue;
      scan.given.insert(f->Name);
      if (w.find('=') == std::string::npos && !f->IsSwitch()) {
        if (last) scan.value_pending = true;
        // Skips the value word. When the flag was the last word, i moves past the end and the loop
        // stops.
        ++i;
      }
      continue;
    }
    // Each character is looked up as a shorthand, and an unknown one ends the group. In "-ci" with
    // both as switches, c and i are both recorded. In "-i5", i takes "5" as its attached value, so
    // no value is pending.
    for (std::size_t k = 1; k < w.size(); ++k) {
      Flag* f = cmd.FindShorthand(w[k]);
      if (f == nullptr) break;
      scan.given.insert(f->Name);
      // The '=' test comes before the switch test, so "-c=false" ends the group after c, whatever
      // kind of flag c is.
      if (k + 1 < w.size() && w[k + 1] == '=') break;
      if (f->IsSwitch()) continue;
      if (k + 1 == w.size()) {
        if (last) scan.value_pending = true;
        ++i;
      }
      break;
    }
  }
  return scan;
}

// Word and description are separated by a tab, because every script splits each line at its first
// tab. The tab is left out when descriptions are off or the description is empty.
std::string Line(std::string_view word, std::string_view description, bool descriptions) {
  if (!descriptions || description.empty()) return std::string(word);
  return fmt::format("{}\t{}", word, description);
}

void AddSubcommands(const Command& cmd, std::string_view prefix, bool descriptions,
                    std::vector<std::string>& out) {
  for (const auto& c : cmd.Commands()) {
    // The help command is kept even though IsAvailable excludes it, so `help` can still be
    // completed. Candidates keep the order of the children.
    if (!c->IsAvailable() && c.get() != cmd.HelpCommand()) continue;
    if (c->Name().starts_with(prefix)) out.push_back(Line(c->Name(), c->Short, descriptions));
  }
}

std::unique_ptr<Command> NewShellCommand(std::string shell, std::string_view how_to_load,
                                         std::string (*script)(std::string_view, bool)) {
  // The flag holds a raw pointer to this bool. The lambda below owns a share of it, which keeps
  // the bool alive as long as the command's action.
  auto no_desc = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>(
      shell, fmt::format("Generate the autocompletion script for {}", shell),
      [script, no_desc](Command& self, const std::vector<std::string>&, cli::Streams io) {
        // The root's name is read when the command runs. The script gets descriptions unless
        // --no-descriptions was given.
        io.out << script(self.Root().Name(), !*no_desc);
      });
  cmd->NoArgs = true;
  cmd->DisableFlagsInUseLine = true;
  // The flag's variable lives as long as the action that reads it.
  cmd->AddFlag(Flag{"no-descriptions", '\0', "disable completion descriptions", no_desc.get()});
  cmd->Long =
      fmt::format("Generate the autocompletion script for the {} shell.\n\n{}", shell, how_to_load);
  return cmd;
}

}  // namespace

// The last word is the one being completed; with no words at all, it is empty and Find starts from
// the root. Example: {"completion", "b"} reaches `completion` with no remaining words, so
// subcommands starting with "b" are offered, here "bash".
std::vector<std::string> Complete(Command& root, const std::vector<std::string>& words,
                                  bool descriptions) {
  std::vector<std::string> out;
  const std::string current = words.empty() ? std::string() : words.back();
  const std::vector<std::string> finished(words.begin(),
                                          words.empty() ? words.end() : words.end() - 1);
  const cli::Found found = cli::Find(root, finished);
  Command& cmd = *found.command;
  const Scan scan = ScanWords(cmd, found.args);
  const auto directive = fmt::format(":{}", kDirectiveNoFileComp);

  if (cmd.DisableFlagParsing || scan.value_pending) {
    // Flag values are codes and names the user types; nothing to offer.
    out.push_back(directive);
    return out;
  }
  // Flags are offered only while the current word has no '='. Once it is "--isp=", only the
  // directive is returned. A lone "-" matches every form. Flags go in order of long name, each
  // short form right after its long form, and flags already given are left out.
  if (current.starts_with("-") && current.find('=') == std::string::npos) {
    std::vector<const Flag*> flags;
    for (const auto& f : cmd.Flags()) flags.push_back(&f);
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
    for (const Flag* f : flags) {
      if (scan.given.contains(f->Name)) continue;
      if (const auto long_form = "--" + f->Name; long_form.starts_with(current)) {
        out.push_back(Line(long_form, f->Usage, descriptions));
      }
      if (f->Shorthand != '\0') {
        if (const auto short_form = fmt::format("-{}", f->Shorthand);
            short_form.starts_with(current)) {
          out.push_back(Line(short_form, f->Usage, descriptions));
        }
      }
    }
  } else if (&cmd == cmd.Root().HelpCommand() && cmd.Parent() != nullptr) {
    // help [command]: the commands below the ones already named.
    const cli::Found topic = cli::Find(cmd.Root(), scan.positional);
    // Example: "help completion b" reaches help with positional {"completion"}. Find on the root
    // then gives `completion` with no words left, so "bash" is offered. If any positional word
    // does not name a command, topic.args is not empty and nothing is offered.
    if (topic.args.empty()) AddSubcommands(*topic.command, current, descriptions, out);
  } else if (scan.positional.empty()) {
    // Subcommands are offered only before the first positional word; after it, only the directive
    // is returned.
    AddSubcommands(cmd, current, descriptions, out);
  }
  // Every script drops lines starting with ':', so the directive never appears as a candidate.
  out.push_back(directive);
  return out;
}

// In the raw script, {0} is the program and {1} is the request command, and doubled braces become
// single ones. The script passes the finished words and then the current word. With several
// candidates outside menu completion, it pads the names to a common width and adds each
// description in parentheses.
std::string BashCompletion(std::string_view program, bool descriptions) {
  const std::string request(descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  return fmt::format(R"SCRIPT(# bash completion for {0}
#
# Load it into the current shell with:  source <({0} completion bash)

__{0}_complete() {{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # Keep "--flag=value" and "a:b" in one word.
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${{COMP_WORDS[COMP_CWORD]}}
        words=("${{COMP_WORDS[@]}}")
        cword=$COMP_CWORD
    fi
    COMPREPLY=()

    local out
    out=$("${{words[0]}}" {1} "${{words[@]:1:cword-1}}" "$cur" 2>/dev/null) || return 0

    local -a names=() descs=()
    local line width=0
    while IFS= read -r line; do
        [[ -z $line || $line == :* ]] && continue
        names+=("${{line%%$'\t'*}}")
        if [[ $line == *$'\t'* ]]; then descs+=("${{line#*$'\t'}}"); else descs+=(""); fi
        (( ${{#names[-1]}} > width )) && width=${{#names[-1]}}
    done <<<"$out"

    # A single candidate is inserted, so it must be the bare word; menu
    # completion inserts every candidate in turn.
    if (( ${{#names[@]}} < 2 )) || [[ ${{COMP_TYPE-}} == 37 || ${{COMP_TYPE-}} == 42 ]]; then
        COMPREPLY=("${{names[@]}}")
        return 0
    fi
    local i
    for i in "${{!names[@]}}"; do
        if [[ -n ${{descs[i]}} ]]; then
            COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "${{names[i]}}" "${{descs[i]}}")")
        else
            COMPREPLY+=("${{names[i]}}")
        fi
    done
}}

complete -F __{0}_complete {0}
)SCRIPT",
                     program, request);
}

// Returns 1 when no candidate remains, and escapes colons in names because _describe splits at the
// first colon. When sourced, it registers itself with compdef.
std::string ZshCompletion(std::string_view program, bool descriptions) {
  const std::string request(descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  return fmt::format(R"SCRIPT(#compdef {0}
# zsh completion for {0}
#
# Load it into the current shell with:  source <({0} completion zsh)
# (after compinit), or save it as _{0} in a directory of $fpath.

_{0}() {{
    local out line name desc
    local -a candidates
    out=$("${{words[1]}}" {1} "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null) || return 1
    for line in "${{(@f)out}}"; do
        [[ -z $line || $line == :* ]] && continue
        name=${{line%%$'\t'*}}
        # A colon separates the word from its description in _describe.
        name=${{name//:/\\:}}
        if [[ $line == *$'\t'* ]]; then
            desc=${{line#*$'\t'}}
            candidates+=("$name:$desc")
        else
            candidates+=("$name")
        fi
    done
    (( ${{#candidates}} )) || return 1
    _describe -t {0} '{0}' candidates
}}

if [[ ${{funcstack[1]-}} == _{0} ]]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)SCRIPT",
                     program, request);
}

// Erases earlier completions for the program, disables file completion with -f, and passes the
// candidate lines on after dropping the directive.
std::string FishCompletion(std::string_view program, bool descriptions) {
  const std::string request(descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  return fmt::format(R"SCRIPT(# fish completion for {0}
#
# Load it into the current shell with:  {0} completion fish | source

function __{0}_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] {1} $tokens[2..-1] $current 2>/dev/null | string match -v -r '^:'
end

complete -c {0} -e
complete -c {0} -f -a '(__{0}_complete)'
)SCRIPT",
                     program, request);
}

// Drops the last element before the cursor when a word is being completed, since that word is
// passed separately at the end. A candidate without a description uses its name as the tooltip.
std::string PowerShellCompletion(std::string_view program, bool descriptions) {
  const std::string request(descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  return fmt::format(R"SCRIPT(# powershell completion for {0}
#
# Load it into the current shell with:  {0} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '{0}' -Native -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor; the one being completed is passed last.
    $Words = @($CommandAst.CommandElements |
        Where-Object {{ $_.Extent.StartOffset -lt $CursorPosition }} |
        ForEach-Object {{ $_.ToString() }})
    if ($WordToComplete -ne '' -and $Words.Count -gt 1) {{
        $Words = @($Words[0..($Words.Count - 2)])
    }}
    $Program = $Words[0]
    $Request = @('{1}') + @($Words | Select-Object -Skip 1) + @($WordToComplete)

    & $Program @Request 2>$null | ForEach-Object {{
        if ($_ -like ':*') {{ return }}
        $Parts = $_ -split "`t", 2
        $Name = $Parts[0]
        $Tip = if ($Parts.Count -gt 1 -and $Parts[1]) {{ $Parts[1] }} else {{ $Name }}
        [System.Management.Automation.CompletionResult]::new($Name, $Name, 'ParameterValue', $Tip)
    }}
}}
)SCRIPT",
                     program, request);
}

// The program name is fixed here for the help texts, while the scripts themselves read the root's
// name when they run.
void AddCompletionCommands(Command& root) {
  const std::string program = root.Name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->NoArgs = true;
  completion->Long = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.",
      program);
  completion->AddCommand(
      NewShellCommand("bash",
                      fmt::format("To load completions in your current shell session:\n\n"
                                  "\tsource <({0} completion bash)",
                                  program),
                      BashCompletion));
  completion->AddCommand(NewShellCommand(
      "zsh",
      fmt::format("To load completions in your current shell session (after compinit):\n\n"
                  "\tsource <({0} completion zsh)",
                  program),
      ZshCompletion));
  completion->AddCommand(
      NewShellCommand("fish",
                      fmt::format("To load completions in your current shell session:\n\n"
                                  "\t{0} completion fish | source",
                                  program),
                      FishCompletion));
  completion->AddCommand(
      NewShellCommand("powershell",
                      fmt::format("To load completions in your current shell session:\n\n"
                                  "\t{0} completion powershell | Out-String | Invoke-Expression",
                                  program),
                      PowerShellCompletion));
  root.AddCommand(std::move(completion));

  // Adds one hidden command for each value of descriptions. The lambda captures that value, so
  // each command calls Complete with its own setting.
  for (const bool descriptions : {true, false}) {
    auto complete = std::make_unique<Command>(
        std::string(descriptions ? kCompleteCommand : kCompleteNoDescCommand),
        "Request shell completion choices for the specified command-line",
        [descriptions](Command& self, const std::vector<std::string>& args, cli::Streams io) {
          for (const auto& line : Complete(self.Root(), args, descriptions)) io.out << line << "\n";
        });
    complete->Hidden = true;
    // Without this, typed words such as "--i" would be parsed as flags of the hidden command
    // instead of reaching Complete unchanged.
    complete->DisableFlagParsing = true;
    root.AddCommand(std::move(complete));
  }
}

}  // namespace corvane::gavrel
