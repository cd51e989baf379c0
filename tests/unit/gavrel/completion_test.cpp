// Completion candidates, first from the engine that the scripts call back,
// then through the bash script loaded into a real bash.
#include "gavrel/completion.h"

#include <gtest/gtest.h>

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
