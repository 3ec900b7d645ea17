#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The form a string argument of a command takes on the wire (RFC 3501 section 4.3): an atom
// when it is one, else a quoted string when it fits one (7-bit), else a literal (8-bit bytes).
// CR, LF and NUL are refused in every form, so no value can end a command line early or be
// read as anything else.
enum TAStringForm { AF_Atom, AF_Quoted, AF_Literal, AF_Refused };
TAStringForm AStringForm(std::string_view value);

// "\"" value "\"" with each quote and backslash escaped; for an AF_Quoted value.
std::string QuotedString(std::string_view value);

// One command as it goes out: text pieces with the literals between them, and the line a trace
// may show. A literal follows Pieces[i] (whose "{n}" marker announces it) and precedes
// Pieces[i + 1]; so Pieces has one more entry than Literals, and the last piece ends the command
// (the caller adds CR LF after each piece).
class TImapCommandLine {
 public:
  // Starts with the tag and the command's words ("A0001", "SELECT").
  TImapCommandLine(std::string_view tag, std::string_view words);
  // Wipes everything (a command may carry a password).
  ~TImapCommandLine();
  TImapCommandLine(const TImapCommandLine&) = delete;
  TImapCommandLine& operator=(const TImapCommandLine&) = delete;

  // " " + text, shown as it is (words, numbers, lists made here).
  void Add(std::string_view text);
  // " " + value in its AStringForm; a literal's marker is "{n+}" when `literalPlus` (RFC 7888:
  // the server takes it without a continuation request). A secret is shown as "****" whatever
  // its form, a literal's contents never. False, adding nothing, for AF_Refused.
  bool AddString(std::string_view value, bool literalPlus, bool secret = false);
  // " " + text that is a secret as it stands (a Base64 SASL response), shown as "****".
  void AddSecret(std::string_view text);

  const std::vector<std::string>& Pieces() const { return pieces_; }
  const std::vector<std::string>& Literals() const { return literals_; }
  const std::vector<bool>& SecretLiterals() const { return secretLiterals_; }
  // Whether each literal waits for the server's continuation request ("{n}", not "{n+}").
  bool Synchronizing() const { return synchronizing_; }
  // Without the tag: "SELECT INBOX", "LOGIN alice ****", "SELECT {12}".
  const std::string& Shown() const { return shown_; }
  // The command's words as given to the constructor ("UID SEARCH").
  const std::string& Words() const { return words_; }
  bool HasSecret() const { return secret_; }
  // Bytes of the secret values it carries (as given, before any quoting).
  std::size_t SecretBytes() const { return secretBytes_; }

 private:
  std::vector<std::string> pieces_;
  std::vector<std::string> literals_;
  std::vector<bool> secretLiterals_;
  std::string shown_;
  std::string words_;
  std::size_t secretBytes_ = 0;
  bool synchronizing_ = false;
  bool secret_ = false;
};

}  // namespace qvx
