// --help, made from the option table and the stage table.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cli/option_table.h"
#include "cli/options.h"
#include "diag/stage_table.h"

namespace qvx {

namespace {

constexpr std::string_view kUsageHead =
    "Usage: quenvarox-cli [OPTION]...\n"
    "Sends one test mail as the window's \"Send test mail\" does and prints the lines its report\n"
    "pane would show.\n";

// The numbers in braces index kUsageTailMentions, so the two must be changed together. There is no
// final newline because AddLines ends the last line itself and the exit status lines follow
// directly.
constexpr std::string_view kUsageTail =
    "Secrets are read from standard input only, one line each, in this order: the SMTP\n"
    "password ({0}) or the token ({1}), then the client key's\n"
    "pass phrase ({2}), then the proxy password. The lines must be exactly\n"
    "those; on a terminal each is asked for, and not shown. The password may come\n"
    "from {3} instead.\n"
    "\n"
    "A field given here overrides the one from the settings file; {4}, {5} and {6}\n"
    "given again add to it.\n"
    "\n"
    "Exit status, one code per first failing stage so that scripts can tell them apart (a\n"
    "reply that never comes or is cut off fails its stage as a refusal does):";
const TMentions kUsageTailMentions = {CO_Password, CO_Token, CO_KeyPassword, CO_PasswordCommand,
                                      CO_To,       CO_Cc,    CO_Bcc};

// Each line of `text` (mentions put in) after `indent`; `first` takes the first line's place.
void AddLines(std::string& out, std::string_view text, const TMentions& mentions,
              std::size_t indent, std::string_view first = {}) {
  const std::string expanded = ExpandMentions(text, mentions);
  std::size_t pos = 0;
  // The test is <= so that an empty text still gives one line, which is how a row without help
  // gets its name printed. "a\nb" has size 3: pos goes 0, 2, 4 and two lines come out.
  for (bool isFirst = true; pos <= expanded.size(); isFirst = false) {
    std::size_t end = expanded.find('\n', pos);
    if (end == std::string::npos) end = expanded.size();
    out += isFirst && !first.empty() ? std::string(first) : std::string(indent, ' ');
    out.append(expanded, pos, end - pos).append("\n");
    pos = end + 1;
  }
}

// A row: its name and metavariable, the help from the section's column on (on a line of its
// own when the name reaches the column), the choices, what follows them, and the example.
void AddRow(std::string& out, const TOptionRow& row, std::size_t column) {
  std::string head = "  " + std::string(row.Name);
  if (!row.Alias.empty()) head = "  " + AliasAndName(row);
  if (const std::string metavar = RowMetavar(row); !metavar.empty()) head += " " + metavar;
  // At least two blanks must stand between name and help: with column 30 a head of 28 bytes shares
  // the line, one of 29 gets a line of its own. The cleared head then becomes pure indent, and the
  // resize below can only pad, not cut.
  if (head.size() + 2 > column) {
    out += head + "\n";
    head.clear();
  }
  head.resize(column, ' ');
  std::string help(row.Help);
  if (TakesTime(row)) help.append("\n").append(TimeUnitNote(row));
  if (!row.Example.empty()) help += " Example:";
  AddLines(out, help, row.Mentions, column, head);
  // Choices without help are skipped here as in the loop below, so they do not widen the column.
  // The 2 is the gap after the longest value: values of 4 and 6 bytes give a width of 8.
  std::size_t width = 0;
  for (const TOptionChoice& choice : row.Choices)
    if (!choice.Help.empty()) width = std::max(width, choice.Value.size() + 2);
  for (const TOptionChoice& choice : row.Choices) {
    if (choice.Help.empty()) continue;
    std::string first = std::string(column + 2, ' ') + std::string(choice.Value);
    first.resize(column + 2 + width, ' ');
    AddLines(out, choice.Help, row.Mentions, column + 2 + width, first);
  }
  if (!row.HelpAfterChoices.empty()) AddLines(out, row.HelpAfterChoices, row.Mentions, column);
  if (!row.Example.empty()) AddLines(out, row.Example, row.Mentions, column + 2);
}

// The exit status lines of the usage text, in the order of the codes.
std::string ExitStatusText() {
  constexpr std::size_t kWidth = 92;
  std::string text;
  for (const auto& [code, description] : CliExitStatuses()) {
    // Codes of one and two digits both make a prefix of five bytes, as long as the indent of a
    // continued line, so the words line up. A code of three digits would push its first line one
    // column to the right.
    std::string line = (code < 10 ? "   " : "  ") + std::to_string(code) + " ";
    std::size_t pos = 0;
    while (pos < description.size()) {
      std::size_t end = description.find(' ', pos);
      if (end == std::string::npos) end = description.size();
      const std::string word = description.substr(pos, end - pos);
      // The 1 counts the blank put before the word. A word too long for any line is kept whole and
      // overruns the width.
      if (line.size() + 1 + word.size() > kWidth) {
        text += line + "\n";
        line = "     ";
      }
      line += " " + word;
      pos = end + 1;
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace

std::vector<std::pair<int, std::string>> CliExitStatuses() {
  std::vector<std::pair<int, std::string>> codes = {
      {kCliAccepted, "accepted (a probe: every step up to its level succeeded)"},
      {kCliUsage, "usage error, or the mail could not be composed"}};
  // Stages without a description get no line. The sort below orders by code, so the stage table's
  // own order does not matter.
  for (const TStageRow& row : StageTable())
    if (row.Description != nullptr) codes.emplace_back(row.ExitCode, row.Description);
  std::sort(codes.begin(), codes.end());
  return codes;
}

std::string CliUsageText() {
  std::string text(kUsageHead);
  for (const TOptionSection& section : CliOptionSections()) {
    text += "\n";
    if (!section.Heading.empty()) text.append(section.Heading).append("\n");
    if (!section.Intro.empty()) AddLines(text, section.Intro, section.Mentions, 2);
    // The table is gone through once per section, so a section's rows need not stand together and
    // print in table order. A row whose Section matches no section's Id would not be shown.
    for (const TOptionRow& row : CliOptionTable())
      if (row.Section == section.Id) AddRow(text, row, section.Column);
    if (!section.Example.empty()) {
      AddLines(text, section.Example, section.Mentions, section.Column,
               std::string(section.Column, ' ') + "Example: ");
    }
  }
  text += "\n";
  AddLines(text, kUsageTail, kUsageTailMentions, 0);
  return text + ExitStatusText();
}

}  // namespace qvx
