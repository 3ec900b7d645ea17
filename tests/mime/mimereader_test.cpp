// Composed messages read back by an independent reader: Python's email package.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "codec/maildate.h"
#include "mime/mimemess.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Prints one fact per line; texts as hex of their UTF-8 form so any byte survives the pipe.
constexpr const char* kReader = R"PY(
import sys, email
from email import policy

def h(s):
    return s.encode('utf-8', 'surrogateescape').hex()

with open(sys.argv[1], 'rb') as f:
    msg = email.message_from_binary_file(f, policy=policy.default)
out = []

def walk(part, depth):
    out.append('type %d %s' % (depth, part.get_content_type()))
    for d in part.defects:
        out.append('defect body ' + h(str(d)))
    for name, value in part.items():
        for d in getattr(value, 'defects', ()):
            out.append('defect ' + name.lower() + ' ' + h(str(d)))
    if part.is_multipart():
        for sub in part.iter_parts():
            walk(sub, depth + 1)
    elif part.get_content_maintype() == 'text':
        out.append('charset ' + str(part.get_content_charset()))
        out.append('text ' + h('\n'.join(part.get_content().splitlines())))
    else:
        out.append('file ' + h(part.get_filename() or '') + ' ' + part.get_content().hex())

walk(msg, 0)
if msg['subject'] is not None:
    out.append('subject ' + h(str(msg['subject'])))
for key in ('from', 'to', 'cc'):
    if msg[key] is not None:
        for a in msg[key].addresses:
            out.append(key + ' ' + h(a.display_name) + ' ' + h(a.addr_spec))
d = msg['date']
out.append('date ' + (d.datetime.isoformat() if d is not None and d.datetime else 'none'))
out.append('mailer ' + h(str(msg['x-mailer'])))
print('\n'.join(out))
)PY";

// Reverses the reader's h(): every two hex digits become one byte, so "c3a9" gives the bytes C3
// A9. An empty string gives an empty result, and a leftover odd digit is ignored because the loop
// needs a full pair. Text that is not hex makes std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Gives each test its own temporary directory holding the Python script. A test writes its inputs
// there with WriteFile, passes the composed lines to Read, and picks the facts it wants to compare
// with Facts.
class PythonReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string, and
    // pattern holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "qvx-reader-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set after mkdtemp has succeeded. TearDown also runs after a skip or a failed assertion in
    // SetUp, and an empty dir_ then tells it that there is nothing to remove.
    dir_ = pattern;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before Python is started on it.
    std::ofstream(dir_ / "reader.py") << kReader;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Binary mode keeps the bytes as they are. An existing file of the same name is truncated, which
  // lets Read reuse message.eml for every mail. The full path is returned for the command line and
  // for AddFilePart.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }

  // Writes the lines with CR LF and returns the reader's facts, one per output line.
  Lines Read(const TStringList& lines) {
    const std::string file = WriteFile("message.eml", lines.Text());
    // Standard error is merged into the pipe so that a Python traceback lands in the collected
    // text and is shown when the exit status check below fails.
    const std::string command =
        "/usr/bin/python3 '" + (dir_ / "reader.py").string() + "' '" + file + "' 2>&1";
    Lines facts;
    FILE* pipe = ::popen(command.c_str(), "r");
    // With no facts at all, the callers' comparisons and size checks fail, so a reader that could
    // not be started does not pass unnoticed.
    if (pipe == nullptr) return facts;
    std::string all;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << all;
    return TStringList::FromText(all).Items();
  }

  // Facts of one kind ("type", "text", ...) without their key.
  static Lines Facts(const Lines& facts, const std::string& key) {
    Lines out;
    for (const auto& f : facts) {
      // rfind with position 0 tests the start of the line and nothing else. The space after the
      // key makes it match a whole word, and both are cut off: "type 2 text/plain" becomes "2
      // text/plain".
      if (f.rfind(key + " ", 0) == 0) out.push_back(f.substr(key.size() + 1));
    }
    return out;
  }

  // Only the reader's complaint about encoded words in a quoted display name or file name is
  // expected: those quotes are the writer's fixed form.
  static void ExpectNoDefects(const Lines& facts) {
    for (const auto& d : Facts(facts, "defect")) {
      // A defect fact is a place, a space and the hex text. The place is "body" or the header's
      // name in lower case, and it is used below to say where an unexpected defect was found.
      const std::string text = Unhex(d.substr(d.find(' ') + 1));
      EXPECT_TRUE(text == "encoded word inside quoted string" ||
                  text == "missing trailing whitespace after encoded-word")
          << d.substr(0, d.find(' ')) << ": " << text;
    }
  }

  fs::path dir_;
};

// Serves as both the input for composing and the expected result of reading back. An empty cc or
// subject means that the reader must find no such header.
struct Mail {
  std::string from, to, cc, subject;
  TStringList body;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

TEST_F(PythonReader, ComposedTestMailsParseBackToTheirContent) {
  std::string allBytes;
  // Holds each byte value once, including zero, CR and LF, so the attachment's transfer encoding
  // has to be transparent to all of them.
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  std::string bulk;
  // 131 is odd, so each run of 256 bytes also passes through all values, but in a scattered order:
  // 7, 138, 13 and so on.
  for (int i = 0; i < 5000; ++i) bulk += static_cast<char>((i * 131 + 7) % 256);
  std::string longLine;
  // Adds up to 350 bytes on a single line, with equals signs, tabs, two-byte characters and a
  // space at the end, so it has to be folded and escaped without changing its content.
  for (int i = 0; i < 30; ++i) longLine += "slovo=" + std::to_string(i) + "\t\xC3\xA9 ";
  const Mail mails[] = {
      {"tester@example.org",
       "Recipient <rcpt@example.org>",
       "cc@example.org",
       "Test mail",
       {"smtp.example.org", "25", "user", "", "tester@example.org", "rcpt@example.org",
        "cc@example.org", "bcc@example.org", "Test mail", "Hello = world"},
       {{"Setting.txt", allBytes + bulk}}},
      {"Jan Nov\xC3\xA1k <jan@example.cz>",
       "Petr Dvo\xC5\x99\xC3\xA1k <petr@example.cz>",
       "",
       "P\xC5\x99\xC3\xAD"
       "li\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 "
       "\xC3\xBAp\xC4\x9Bl \xC4\x8F\xC3\xA1"
       "belsk\xC3\xA9 \xC3\xB3"
       "dy: a je\xC5\xA1t\xC4\x9B",
       {"\xC4\x8D"
        "e\xC5\xA1tina",
        "", std::string(100, 'a'), longLine, "trailing space "},
       {}},
      {"sender@example.org",
       "a@example.org",
       "\"Doe, John\" <john@example.org>",
       "",
       {},
       {{"p\xC5\x99\xC3\xADloha.pdf", "%PDF-1.4"}, {"empty.bin", ""}}},
  };
  for (const Mail& m : mails) {
    SCOPED_TRACE(m.from);
    TMimeMess mess;
    TMessHeader& h = mess.Header();
    h.From = m.from;
    h.ToList.Add(m.to);
    h.CCList.Add(m.cc);
    h.Subject = m.subject;
    // Puts the sender text into a header that is not parsed as an address, which checks non-ASCII
    // text there too.
    h.XMailer = m.from;
    h.Date = EncodeDateTime(2024, 1, 7, 9, 5, 3);
    // The text goes under "alternative" and the files directly under the root. That gives the
    // depths expected below: 2 for the text and 1 for the files.
    TMimePart& root = mess.AddMultipart("mixed", nullptr);
    TMimePart& alternative = mess.AddMultipart("alternative", &root);
    mess.AddTextPart(m.body, &alternative);
    for (const auto& [name, bytes] : m.files) mess.AddFilePart(WriteFile(name, bytes), &root);
    mess.ComposeMessage();

    const Lines facts = Read(mess.Lines());
    ExpectNoDefects(facts);
    Lines types = {"0 multipart/mixed", "1 multipart/alternative", "2 text/plain"};
    for (const auto& [name, bytes] : m.files) {
      // A .pdf name is expected to give its own type. The other names used here, Setting.txt among
      // them, are expected as application/octet-stream.
      types.push_back(name.size() > 4 && name.substr(name.size() - 4) == ".pdf"
                          ? "1 application/pdf"
                          : "1 application/octet-stream");
    }
    EXPECT_EQ(Facts(facts, "type"), types);

    // Line feeds go between the lines and not after the last one, the same form in which the
    // reader joins them. An empty body therefore compares as an empty string.
    std::string expectedText;
    for (std::size_t i = 0; i < m.body.Count(); ++i) {
      if (i > 0) expectedText += '\n';
      expectedText += m.body[i];
    }
    const Lines texts = Facts(facts, "text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Unhex(texts[0]), expectedText);

    const Lines files = Facts(facts, "file");
    ASSERT_EQ(files.size(), m.files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Hex contains no space, so the first one separates name from content. For the zero-length
      // file nothing follows it, which gives empty bytes. The name must come back without the
      // directory it was attached from.
      const std::size_t space = files[i].find(' ');
      EXPECT_EQ(Unhex(files[i].substr(0, space)), m.files[i].first);
      EXPECT_EQ(Unhex(files[i].substr(space + 1)), m.files[i].second);
    }

    if (!m.subject.empty()) {
      ASSERT_EQ(Facts(facts, "subject").size(), 1u);
      EXPECT_EQ(Unhex(Facts(facts, "subject")[0]), m.subject);
    } else {
      EXPECT_TRUE(Facts(facts, "subject").empty());
    }
    // An address without a display name gives a fact that starts with the space, so the first half
    // comes out empty.
    auto address = [](const std::string& fact) {
      const std::size_t space = fact.find(' ');
      return std::make_pair(Unhex(fact.substr(0, space)), Unhex(fact.substr(space + 1)));
    };
    ASSERT_EQ(Facts(facts, "from").size(), 1u);
    const auto from = address(Facts(facts, "from")[0]);
    const std::size_t lt = m.from.find(" <");
    EXPECT_EQ(from.first, lt == std::string::npos ? "" : m.from.substr(0, lt));
    ASSERT_EQ(Facts(facts, "to").size(), 1u);
    EXPECT_EQ(address(Facts(facts, "to")[0]).second,
              m.to.find('<') == std::string::npos
                  ? m.to
                  : m.to.substr(m.to.find('<') + 1, m.to.find('>') - m.to.find('<') - 1));
    // The quoted name "Doe, John" contains a comma and must still count as one address. The empty
    // entry added to CCList must not produce one.
    EXPECT_EQ(Facts(facts, "cc").size(), m.cc.empty() ? 0u : 1u);
    if (!m.cc.empty()) {
      EXPECT_EQ(address(Facts(facts, "cc")[0]).first,
                m.cc.find('"') == std::string::npos ? "" : "Doe, John");
    }
    EXPECT_EQ(Facts(facts, "date"), Lines{"2024-01-07T09:05:03+00:00"});
    EXPECT_EQ(Unhex(Facts(facts, "mailer").at(0)), m.from);
  }
}

}  // namespace
}  // namespace qvx
