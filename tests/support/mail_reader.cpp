#include "tests/support/mail_reader.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace qvx::test {

namespace {

// Two digits make one byte: "4869" gives "Hi". An odd last digit is dropped, and a pair such as
// "zz" makes std::stoi throw.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Runs `program` with the reader `script` on the mails and reads its findings.
std::vector<TMailReadBack> ReadMails(const std::string& program, const std::string& script,
                                     const std::vector<std::string>& mails) {
  TTempDir dir("qvx-mail-reader");
  std::string command = program + " " + std::string(QVX_SOURCE_DIR) + "/tests/support/" + script;
  for (std::size_t i = 0; i < mails.size(); ++i) {
    command += " " + dir.Write("mail" + std::to_string(i) + ".eml", mails[i]);
  }
  const std::string output = dir.File("read.txt");
  command += " > " + output + " 2> " + dir.File("errors.txt");
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error(script + " failed: " + ReadFile(dir.File("errors.txt")));
  }

  std::vector<TMailReadBack> result;
  std::istringstream in(ReadFile(output));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "message") {
      result.emplace_back();
      continue;
    }
    if (result.empty()) continue;
    TMailReadBack& r = result.back();
    std::string text = FromHex(value);
    if (key == "defect")
      r.Defects.push_back(text);
    else if (key == "error")
      r.Error = text;
    else if (key == "subject")
      r.Subject = text;
    else if (key == "x-mailer")
      r.XMailer = text;
    else if (key == "message-id")
      r.MessageId = text;
    else if (key == "from-name")
      r.FromNames.push_back(text);
    else if (key == "from-address")
      r.FromAddresses.push_back(text);
    else if (key == "to-name")
      r.ToNames.push_back(text);
    else if (key == "to-address")
      r.ToAddresses.push_back(text);
    else if (key == "cc-name")
      r.CcNames.push_back(text);
    else if (key == "cc-address")
      r.CcAddresses.push_back(text);
    else if (key == "charset")
      r.BodyCharset = text;
    else if (key == "body")
      r.Body = text;
    else if (key == "filename")
      r.FileNames.push_back(text);
    else if (key == "description")
      r.Descriptions.push_back(text);
    else if (key == "attachment")
      r.Attachments.push_back(std::move(text));
    else if (key == "part")
      r.Parts.push_back(std::move(text));
  }
  if (result.size() != mails.size()) throw std::runtime_error(script + ": missing messages");
  return result;
}

}  // namespace

bool MailReaderAvailable() {
  return ::access("/usr/bin/python3", X_OK) == 0;
}

bool PerlMailReaderAvailable() {
  return std::system("perl -MMIME::Parser -MMail::Address -e 1 >/dev/null 2>&1") == 0;
}

std::vector<TMailReadBack> ReadMailsWithPython(const std::vector<std::string>& mails) {
  return ReadMails("/usr/bin/python3", "read_mail.py", mails);
}

std::vector<TMailReadBack> ReadMailsWithPerl(const std::vector<std::string>& mails) {
  return ReadMails("perl", "read_mail.pl", mails);
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // A final line break adds no empty line: "a\r\n\r\nb\n" gives "a", "" and "b".
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // For a last line without a break this steps past the end, which stops the loop.
    pos = end + 1;
  }
  return lines;
}

}  // namespace qvx::test
