/*
 * Builds three texts in memory: two manual pages in roff and a bash completion script. The option
 * help, the stage codes and the fixed prose take the same path into a page: mentions are expanded,
 * line breaks joined where the text is to be filled, and Roff escapes the result last. Markup is
 * added around the escaped text, and each piece ends with a newline so that the next macro starts
 * a line. The completion script skips that path and sorts the option names by the kind of argument
 * they take. Nothing is kept between calls.
 */
#include "cli/manual.h"

#include <string>
#include <vector>

#include "cli/option_table.h"
#include "cli/options.h"

namespace qvx::cli {

namespace {

// The settings file, line by line, as both programs read it.
constexpr std::string_view kSettingsLines[] = {
    "the SMTP server's name or address",
    "its port (empty: 465 with TLS from the first byte, 587 with STARTTLS, else 25)",
    "the user name for AUTH (empty: no login)",
    "the password, sealed with a key of this user (a password written here in the clear is "
    "sealed on the first run; the file is never sent with it in the clear)",
    "the sender's address (a display name may come with it: Jana <jana@example.com>)",
    "the recipients, separated by \";\"",
    "the copy recipients",
    "the blind copy recipients (left empty in the copy of the file the mail carries)",
    "the subject",
    "the body line",
    "True: STARTTLS (\"AutoTSL\")",
    "True: TLS from the first byte (\"FullSSL\")",
};

// Text for a roff line: backslashes and minus signs escaped, a leading dot or quote defused.
std::string Roff(std::string_view text) {
  // A line that begins with a dot or an apostrophe would be run as a roff request, so the
  // zero-width \& goes before it. "--to" comes out as "\-\-to", which prints as plain minus signs
  // that can be copied into a shell. Every backslash is escaped, so text that already holds markup
  // such as \fI must not pass through here. Double quotes are left alone, which matters for text
  // put inside a quoted macro argument.
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// The lines of a help text joined into one paragraph.
std::string Joined(std::string_view text) {
  // One newline becomes one blank, so the formatter can fill the paragraph to the reader's width.
  // Joining before Roff also leaves just the first character at a line start.
  std::string out;
  for (const char c : text) out += c == '\n' ? ' ' : c;
  return out;
}

// The third .TH argument, the date, is left empty. `what` must have the form "name - purpose",
// which the manual index (whatis, apropos) reads from the NAME section. Name and version go in
// unescaped.
std::string Header(std::string_view name, std::string_view version, std::string_view what) {
  return ".TH " + std::string(name) + " 1 \"\" \"quenvarox " + std::string(version) +
         "\" \"User Commands\"\n.SH NAME\n" + Roff(what) + "\n";
}

// An example: the lines as they are, indented.
void AddExample(std::string& out, std::string_view text) {
  // .nf stops filling, so the line breaks of the example survive until .fi. The text should not
  // end with a newline, or a blank line would follow it.
  out += ".PP\n.RS\n.nf\n" + Roff(text) + "\n.fi\n.RE\n";
}

void AddRow(std::string& out, const TOptionRow& row) {
  const std::string metavar = RowMetavar(row);
  if (metavar.empty()) {
    out += ".TP\n.B " + Roff(AliasAndName(row)) + "\n";
  } else {
    // .BI sets its arguments in bold and italic by turns with nothing between them, so the blank
    // before the metavariable has to stand inside the first quoted argument.
    out += ".TP\n.BI \"" + Roff(AliasAndName(row)) + " \" \"" + Roff(metavar) + "\"\n";
  }
  // Mentions are expanded before Roff runs, so the minus signs of the option names put in are
  // escaped too.
  std::string help = Joined(ExpandMentions(row.Help, row.Mentions));
  if (TakesTime(row)) help.append(" ").append(TimeUnitNote(row));
  out += Roff(help) + "\n";
  // .RS is written at the first choice that has help, so a row whose choices are all undescribed
  // gets no empty indented block.
  bool listed = false;
  for (const TOptionChoice& choice : row.Choices) {
    if (choice.Help.empty()) continue;
    if (!listed) out += ".RS\n";
    listed = true;
    out += ".TP\n.B " + Roff(choice.Value) + "\n" +
           Roff(Joined(ExpandMentions(choice.Help, row.Mentions))) + "\n";
  }
  // .RE closes the nested list, and .IP without a tag goes back to the indent of the option's own
  // help for the text that follows.
  if (listed) out += ".RE\n.IP\n";
  if (!row.HelpAfterChoices.empty())
    out += Roff(Joined(ExpandMentions(row.HelpAfterChoices, row.Mentions))) + "\n";
  if (!row.Example.empty()) {
    out += ".IP\nExample:\n.RS\n.nf\n" + Roff(ExpandMentions(row.Example, row.Mentions)) +
           "\n.fi\n.RE\n";
  }
}

// Ready roff with its escapes written out, shared by both pages. It is appended as it is: Roff
// would turn \fI into visible text.
constexpr std::string_view kFiles =
    ".TP\n.I Setting.txt\n"
    "The settings file read when \\-\\-settings is not given: beside the program when its folder "
    "is writable and is not the folder it was installed to (a build tree), else in the user's "
    "folder below.\n"
    ".TP\n.I $XDG_CONFIG_HOME/quenvarox/\n"
    "The user's folder of the program (\\fI~/.config/quenvarox/\\fR when XDG_CONFIG_HOME is not "
    "an absolute path): \\fISetting.txt\\fR of an installed program, and \\fIkey\\fR, the key "
    "that seals the password line of every settings file of this user.\n";

// `item` after the others of `list`, `separator` between them.
void Listed(std::string& list, std::string_view separator, std::string_view item) {
  if (!list.empty()) list.append(separator);
  list.append(item);
}

}  // namespace

std::string CliManualPage(std::string_view version) {
  std::string out = Header("QUENVAROX-CLI", version,
                           "quenvarox-cli - check an outgoing mail account with a test mail");
  out += ".SH SYNOPSIS\n.B quenvarox-cli\n[\\fIOPTION\\fR]...\n";
  out += ".SH DESCRIPTION\n" +
         Roff(
             "quenvarox-cli sends one test mail through the SMTP server of an account, as the "
             "window's \"Send test mail\" does, and prints the lines of its report: the time, "
             "one line per failed SMTP stage with the reading of the server's enhanced status "
             "code, or OK. When a run fails, hints on standard error name the cause and the next "
             "step. The exit status tells the first failing stage. Probes (--stop-after) go only "
             "as far as a stage and send no mail.") +
         "\n.PP\n" +
         Roff(
             "The fields of the mail come from a settings file (--settings, see THE SETTINGS "
             "FILE) and from the options, which override it. The test mail holds a text part "
             "listing the fields (without the password and the blind copy recipients) and, as "
             "attachments, the settings file (its blind copy line left empty) and the files of "
             "--attach.") +
         "\n";
  out += ".SH OPTIONS\n";
  for (const TOptionSection& section : CliOptionSections()) {
    if (!section.Heading.empty()) {
      std::string heading(section.Heading);
      // The colon suits a heading in --help but not a subsection title, so it is dropped here.
      if (heading.ends_with(':')) heading.pop_back();
      out += ".SS \"" + Roff(heading) + "\"\n";
    }
    if (!section.Intro.empty())
      out += ".PP\n" + Roff(Joined(ExpandMentions(section.Intro, section.Mentions))) + "\n";
    for (const TOptionRow& row : CliOptionTable())
      if (row.Section == section.Id) AddRow(out, row);
    if (!section.Example.empty())
      AddExample(out, ExpandMentions(section.Example, section.Mentions));
  }
  // The option names in this prose are plain text, not mentions, so renaming an option in the
  // table does not change them.
  out += ".SH SECRETS\n" +
         Roff(
             "Passwords are never given as arguments. Each is one line of standard input, in "
             "this order: the SMTP password (--password-stdin) or token "
             "(--oauth2-token-stdin), the client key's pass phrase (--key-password-stdin), the "
             "proxy's password. On a terminal each is asked for, with the echo off. "
             "--password-command takes the SMTP password from a command's first line of output "
             "instead. Without --starttls or --tls a password or token is sent only with "
             "--plain-auth.") +
         "\n";
  // The word "Twelve" is fixed while the list below follows kSettingsLines, so a new entry there
  // needs this sentence changed as well.
  out += ".SH \"THE SETTINGS FILE\"\n" +
         Roff("Twelve lines of text (CR LF, LF or CR between them), the fields of the window:") +
         "\n";
  for (std::size_t i = 0; i < std::size(kSettingsLines); ++i)
    out += ".IP " + std::to_string(i + 1) + ". 4\n" + Roff(kSettingsLines[i]) + "\n";
  out += ".PP\n" +
         Roff(
             "The file must be a regular file of at most 1 MiB; the window writes it when it "
             "closes.") +
         "\n";
  out += ".SH \"EXIT STATUS\"\n";
  for (const auto& [code, meaning] : CliExitStatuses())
    out += ".TP\n.B " + std::to_string(code) + "\n" + Roff(meaning) + "\n";
  out += ".SH FILES\n" + std::string(kFiles);
  out += ".SH EXAMPLES\n";
  // AddExample escapes these lines: the shell's \n in the printf format becomes \en in the page
  // source and prints as \n again.
  AddExample(
      out,
      "printf '%s\\n' \"$PASSWORD\" | quenvarox-cli --server smtp.example.com --starttls \\\n"
      "  --user jana --password-stdin --from jana@example.com --to petr@example.com");
  AddExample(out,
             "quenvarox-cli --settings Setting.txt --password-command 'vault-get smtp/jana' \\\n"
             "  --attach big.pdf --stop-after rcpt --transcript");
  out += ".SH \"SEE ALSO\"\n.BR quenvarox (1)\n";
  return out;
}

std::string WindowManualPage(std::string_view version) {
  std::string out =
      Header("QUENVAROX", version, "quenvarox - check an outgoing mail account in a window");
  out += ".SH SYNOPSIS\n.B quenvarox\n.SH DESCRIPTION\n" +
         Roff(
             "The window holds the fields of an SMTP account: server, port, user name and "
             "password, the TLS choice (\"AutoTSL\" for STARTTLS, \"FullSSL\" for TLS from the "
             "first byte), sender, recipients, subject and a body line. \"Send test mail\" "
             "composes a test mail, delivers it through the program's own SMTP client and shows "
             "every failed stage with the reading of the server's status code; the strip below "
             "shows the first hint, and a click on it the details of the run. The fields are "
             "kept in Setting.txt when the window closes, the password line sealed.") +
         "\n.PP\n" + Roff("quenvarox-cli(1) makes the same test from a command line.") + "\n";
  out += ".SH FILES\n" + std::string(kFiles);
  // This line does not go through Roff, so the minus sign is escaped by hand.
  out += ".SH \"SEE ALSO\"\n.BR quenvarox\\-cli (1)\n";
  return out;
}

std::string CliBashCompletion() {
  // `names` is a word list separated by blanks. `files` and `plain` become patterns of a shell
  // case, separated by "|", and must each end up with at least one name, since an empty pattern is
  // a syntax error in bash.
  std::string names, files, plain;
  std::string choices;
  for (const TOptionRow& row : CliOptionTable()) {
    for (std::string_view name : {row.Name, row.Alias}) {
      if (name.empty()) continue;
      Listed(names, " ", name);
      const bool takesFile = row.Kind == TArgKind::Path || row.Kind == TArgKind::File;
      // Flags and secrets take no argument on the command line. The Files kind is left out too:
      // the loop at the end of the script completes its words, as there may be several.
      const bool takesValue =
          row.Kind != TArgKind::Flag && row.Kind != TArgKind::Secret && row.Kind != TArgKind::Files;
      if (takesFile) Listed(files, "|", name);
      if (!row.Choices.empty()) {
        // The values stand between single quotes in the script, separated by blanks, so a value
        // may hold neither.
        choices += "    " + std::string(name) + ") words='";
        for (std::size_t i = 0; i < row.Choices.size(); ++i)
          choices.append(i > 0 ? " " : "").append(row.Choices[i].Value);
        choices += "' ;;\n";
      } else if (takesValue && !takesFile) {
        Listed(plain, "|", name);
      }
    }
  }
  // For "--name=value" bash passes three words, so prev is taken from before the "=", whether the
  // cursor is right after it or in the value. An arm with choices sets `words` and runs on to the
  // compgen -W below; the file and plain arms return at once, the plain one offering nothing
  // because its value is free text. The last loop walks back from the cursor and stops at the
  // nearest word with a leading "-": after "--each a b" it reaches --each and offers files.
  return "# bash completion for quenvarox-cli, made from its option table\n"
         "_quenvarox_cli() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
         "  local at=$((COMP_CWORD - 1))\n"
         "  # \"--option=value\": bash splits at the \"=\"\n"
         "  if [[ $cur == = ]]; then cur=; prev=${COMP_WORDS[at]}\n"
         "  elif [[ ${COMP_WORDS[at]} == = ]]; then prev=${COMP_WORDS[at - 1]}\n"
         "  else prev=${COMP_WORDS[at]}; fi\n"
         "  local words=\n"
         "  case $prev in\n" +
         choices + "    " + files +
         ")\n"
         "      compopt -o filenames 2>/dev/null\n"
         "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;\n"
         "    " +
         plain +
         ") COMPREPLY=(); return ;;\n"
         "  esac\n"
         "  if [[ -n $words ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\"); return\n"
         "  fi\n"
         "  if [[ $cur == -* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W '" +
         names +
         "' -- \"$cur\"); return\n"
         "  fi\n"
         "  # The words after --each are settings files, up to the next option.\n"
         "  local i\n"
         "  for ((i = COMP_CWORD - 1; i > 0; i--)); do\n"
         "    if [[ ${COMP_WORDS[i]} == --each ]]; then\n"
         "      compopt -o filenames 2>/dev/null\n"
         "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return\n"
         "    fi\n"
         "    [[ ${COMP_WORDS[i]} == -* ]] && break\n"
         "  done\n"
         "  COMPREPLY=()\n"
         "}\n"
         "complete -F _quenvarox_cli quenvarox-cli\n";
}

}  // namespace qvx::cli
