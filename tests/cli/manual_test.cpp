// The manual pages and the bash completion made from the option rows: clean for the man tools,
// naming every option, and completing as a shell user expects.

#include "cli/manual.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/option_table.h"
#include "tests/cli/cli_run.h"
#include "tests/support/temp_dir.h"

namespace qvx {
namespace {

std::string RoffName(std::string_view name) {
  std::string out;
  for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// Both pages through groff with every warning on and through man -l: nothing to say.
TEST(CliManual, PagesAreCleanAndNameEveryOption) {
  const test::TTempDir dir("qvx-manual");
  const std::string cli = dir.Write("quenvarox-cli.1", cli::CliManualPage("1.4"));
  const std::string window = dir.Write("quenvarox.1", cli::WindowManualPage("1.4"));
  const std::string page = cli::CliManualPage("1.4");
  for (const TOptionRow& row : CliOptionTable()) {
    EXPECT_NE(page.find(RoffName(row.Name)), std::string::npos) << row.Name;
    EXPECT_NE(page.find(RoffName(row.Alias)), std::string::npos) << row.Alias;
  }
  for (const auto& [code, meaning] : CliExitStatuses())
    EXPECT_NE(page.find(".B " + std::to_string(code) + "\n"), std::string::npos) << code;
  if (::access("/usr/bin/groff", X_OK) != 0 || ::access("/usr/bin/man", X_OK) != 0)
    GTEST_SKIP() << "groff or man is not installed";
  for (const std::string& file : {cli, window}) {
    SCOPED_TRACE(file);
    const test::TCliOutcome groff =
        test::RunCliProgram("/usr/bin/groff", {"-man", "-ww", "-z", "-Tutf8", file});
    EXPECT_EQ(groff.Exit, 0);
    EXPECT_EQ(groff.Err, "");
    const test::TCliOutcome man =
        test::RunCliProgram("/usr/bin/man", {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", file});
    EXPECT_EQ(man.Exit, 0);
    EXPECT_EQ(man.Err, "");
    EXPECT_NE(man.Out.find("quenvarox"), std::string::npos);
  }
}

// The completion run by bash on command lines as typed (COMP_WORDS as bash splits them, "=" a
// word of its own).
TEST(CliManual, BashCompletesOptionsFilesAndLevels) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const test::TTempDir dir("qvx-completion");
  const std::string script = dir.Write("quenvarox-cli", cli::CliBashCompletion());
  dir.Write("settings-a.txt", "");
  const std::string prefix = dir.File("settings-");
  struct Case {
    std::vector<std::string> words;  // after the program's name; the last is being completed
    std::string expected;            // the completions, one a line
  };
  const Case cases[] = {
      {{"--stop-after", ""}, "connect\ntls\nehlo\nauth\nrcpt\n"},
      {{"--stop-after", "=", "e"}, "ehlo\n"},
      {{"--socks-version", "4"}, "4\n4a\n"},
      {{"--pla"}, "--plain-auth\n"},
      {{"--hel"}, "--helo\n--help\n"},
      {{"--settings", prefix}, prefix + "a.txt\n"},
      {{"--attach", "=", prefix}, prefix + "a.txt\n"},
      {{"--each", "x.txt", prefix}, prefix + "a.txt\n"},
      {{"--host", ""}, ""},
      {{"--json", "word"}, ""},
  };
  for (const Case& c : cases) {
    std::string words = "quenvarox-cli";
    for (const std::string& word : c.words) words += " '" + word + "'";
    SCOPED_TRACE(words);
    const std::string run = "source '" + script + "'; COMP_WORDS=(" + words +
                            "); COMP_CWORD=" + std::to_string(c.words.size()) +
                            "; _quenvarox_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const test::TCliOutcome bash = test::RunCliProgram("/bin/bash", {"-c", run});
    EXPECT_EQ(bash.Err, "");
    std::string expected = c.expected;
    if (expected.empty()) expected = "\n";  // printf prints one empty line for no words
    EXPECT_EQ(bash.Out, expected);
  }
}

}  // namespace
}  // namespace qvx
