// Completion candidates, first from the engine that the scripts call back,
// then through the bash script loaded into a real bash.
#include "gavrel/completion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gavrel/gavrel.h"
#include "install_tree.h"

namespace corvane::gavrel::testing {
namespace {

using Lines = std::vector<std::string>;

struct EngineCase {
  Lines words;  // after the program name; the last one is being completed
  Lines expected;
};

class CompleteEngine : public ::testing::TestWithParam<EngineCase> {};

TEST_P(CompleteEngine, OffersTheCandidatesOfTheContext) {
  const auto root = NewRootCommand();
  Lines expected = GetParam().expected;
  expected.push_back(":4");
  EXPECT_EQ(Complete(*root, GetParam().words, true), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Words, CompleteEngine,
    ::testing::Values(
        EngineCase{{""},
                   {"completion\tGenerate the autocompletion script for the specified shell",
                    "help\tHelp about any command", "set\tset local isp info",
                    "show\tshow isp related info"}},
        EngineCase{{"s"}, {"set\tset local isp info", "show\tshow isp related info"}},
        EngineCase{{"x"}, {}},
        // Hidden commands are never offered.
        EngineCase{{"__"}, {}}, EngineCase{{"set", ""}, {}},
        EngineCase{{"set", "-"},
                   {"--help\thelp for set", "-h\thelp for set", "--isp\tspecify local isp id",
                    "-i\tspecify local isp id", "--province\tspecify local province id",
                    "-p\tspecify local province id"}},
        // Flags already given are not offered again.
        EngineCase{{"set", "-i", "5", "--"},
                   {"--help\thelp for set", "--province\tspecify local province id"}},
        EngineCase{{"show", "-ci", "--"},
                   {"--help\thelp for show", "--id\tspecify a id", "--local\tquery local isp info",
                    "--name\tspecify a name", "--province\tquery province info"}},
        EngineCase{{"show", "--pr"}, {"--province\tquery province info"}},
        // A flag waiting for its value: codes and names are typed, not offered.
        EngineCase{{"set", "--isp", ""}, {}}, EngineCase{{"show", "-cd", ""}, {}},
        EngineCase{{"show", "--id=4"}, {}},
        EngineCase{{"completion", ""},
                   {"bash\tGenerate the autocompletion script for bash",
                    "fish\tGenerate the autocompletion script for fish",
                    "powershell\tGenerate the autocompletion script for powershell",
                    "zsh\tGenerate the autocompletion script for zsh"}},
        EngineCase{{"completion", "zsh", "--"},
                   {"--help\thelp for zsh", "--no-descriptions\tdisable completion descriptions"}},
        EngineCase{{"help", "sh"}, {"show\tshow isp related info"}},
        EngineCase{{"help", "completion", "p"},
                   {"powershell\tGenerate the autocompletion script for powershell"}},
        // Flags before the command word are skipped with their values.
        EngineCase{{"--foo", "x", "show", "-l"}, {"-l\tquery local isp info"}}));

TEST(CompleteEngine, WithoutDescriptionsOffersBareWords) {
  const auto root = NewRootCommand();
  EXPECT_EQ(
      Complete(*root, {"show", "--"}, false),
      (Lines{"--country", "--help", "--id", "--isp", "--local", "--name", "--province", ":4"}));
}

// Loads the script printed by `gavrel completion bash [flags]` into a fresh
// bash, asks its completion function for the words, and returns COMPREPLY one
// entry a line. The first word is the tool's path, as a user would type it.
std::string BashComplete(const InstallTree& tree, const std::string& completion_flags,
                         const Lines& words) {
  std::string comp_words = "'" + tree.Tool().string() + "'";
  for (const auto& w : words) comp_words += " '" + w + "'";
  const std::string script =
      "set -u\n"
      "source <('" +
      tree.Tool().string() + "' completion bash " + completion_flags +
      ") || exit 9\n"
      "spec=$(complete -p gavrel) || exit 8\n"
      "fn=${spec#*-F }; fn=${fn%% *}\n"
      "COMP_WORDS=(" +
      comp_words +
      ")\n"
      "COMP_CWORD=" +
      std::to_string(words.size()) +
      "\n"
      "COMP_TYPE=9\n"
      "COMPREPLY=()\n"
      "\"$fn\" gavrel \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const Outcome o = tree.RunShell(script);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  return o.out;
}

TEST(BashCompletion, CompletesCommandsAndFlagsInARealBash) {
  InstallTree tree;
  struct BashCase {
    std::string flags;
    Lines words;
    std::string expected;
  };
  const std::vector<BashCase> cases = {
      // Several candidates are listed with their descriptions.
      {"",
       {""},
       "completion  (Generate the autocompletion script for the specified shell)\n"
       "help        (Help about any command)\n"
       "set         (set local isp info)\n"
       "show        (show isp related info)\n"},
      {"--no-descriptions", {""}, "completion\nhelp\nset\nshow\n"},
      // A single candidate is inserted bare.
      {"", {"se"}, "set\n"},
      {"", {"show", "--pr"}, "--province\n"},
      {"", {"completion", "b"}, "bash\n"},
      {"--no-descriptions", {"set", "-i", "1", "--"}, "--help\n--province\n"},
      {"",
       {"set", "-i", "1", "--"},
       "--help      (help for set)\n--province  (specify local province id)\n"},
      // Nothing after a flag that needs a value, nor for unknown words.
      {"", {"set", "--isp", ""}, "\n"},
      {"", {"nosuch", ""}, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BashComplete(tree, c.flags, c.words), c.expected)
        << c.flags << " / " << c.words.back();
  }
}

}  // namespace
}  // namespace corvane::gavrel::testing

namespace corvane::gavrel::testing {
namespace {

// The script printed by `gavrel completion fish`, loaded into a real fish,
// answering fish's own completion query for a command line.
TEST(FishCompletion, CompletesCommandsAndFlagsInARealFish) {
  if (!std::filesystem::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  InstallTree tree;
  const std::string tool = tree.Tool().string();
  struct FishCase {
    std::string flags;
    std::string line;
    std::string expected;
  };
  const std::vector<FishCase> cases = {
      {"", "s", "set\tset local isp info\nshow\tshow isp related info\n"},
      {"--no-descriptions", "s", "set\nshow\n"},
      {"", "show --p", "--province\tquery province info\n"},
      {"", "completion ",
       "bash\tGenerate the autocompletion script for bash\n"
       "fish\tGenerate the autocompletion script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n"
       "zsh\tGenerate the autocompletion script for zsh\n"},
      {"", "set --isp ", ""},
  };
  for (const auto& c : cases) {
    const std::string script = "'" + tool + "' completion fish " + c.flags +
                               " | source; or exit 9\n"
                               "complete -C '" +
                               tool + " " + c.line + "'\n";
    const Outcome o = RunProgram("/usr/bin/fish", {"--no-config", "-c", script},
                                 tree.Tool().parent_path().parent_path() / "scratch");
    EXPECT_EQ(o.out, c.expected) << c.line;
    EXPECT_EQ(o.err, "") << c.line;
    EXPECT_EQ(o.status, 0) << c.line;
  }
}

// The zsh script's function run by a real zsh. Its hand-over to zsh's
// completion system (_describe, compdef) is replaced by functions that print
// what they were given, since that system needs an interactive terminal.
TEST(ZshCompletion, HandsTheCandidatesToDescribe) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  InstallTree tree;
  const std::string tool = tree.Tool().string();
  struct ZshCase {
    std::string flags;
    std::string words;  // zsh array elements after the tool
    std::string expected;
  };
  const std::vector<ZshCase> cases = {
      {"", "s", "set:set local isp info\nshow:show isp related info\n"},
      {"--no-descriptions", "s", "set\nshow\n"},
      {"", "show -c --i", "--id:specify a id\n--isp:query isp info\n"},
      {"", "help ''",
       "completion:Generate the autocompletion script for the specified shell\n"
       "help:Help about any command\nset:set local isp info\n"
       "show:show isp related info\n"},
  };
  for (const auto& c : cases) {
    const std::string script =
        "compdef() { print -r -- \"compdef $*\" }\n"
        "_describe() { print -rl -- \"${(@P)${@[-1]}}\" }\n"
        "source <('" +
        tool + "' completion zsh " + c.flags +
        ") || exit 9\n"
        "words=('" +
        tool + "' " + c.words +
        ")\n"
        "CURRENT=${#words}\n"
        "_gavrel\n";
    const Outcome o = RunProgram("/usr/bin/zsh", {"-f", "-c", script},
                                 tree.Tool().parent_path().parent_path() / "scratch");
    EXPECT_EQ(o.out, "compdef _gavrel gavrel\n" + c.expected) << c.words;
    EXPECT_EQ(o.err, "") << c.words;
    EXPECT_EQ(o.status, 0) << c.words;
  }
}

}  // namespace
}  // namespace corvane::gavrel::testing
