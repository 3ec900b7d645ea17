#pragma once

// Reads delivered mails back the way a receiving program does: Python's email package
// (/usr/bin/python3, policy default) through tests/support/read_mail.py, or a second,
// independent reader, Perl's MIME::Parser (libmime-tools-perl), through read_mail.pl.
//
//   auto back = qvx::test::ReadMailsWithPython({messages[0].Content});
//   EXPECT_TRUE(back[0].Defects.empty());
//   EXPECT_EQ(back[0].Subject, typedSubject);

#include <string>
#include <vector>

namespace qvx::test {

// What the reader found in one mail; every text decoded, in UTF-8.
struct TMailReadBack {
  std::vector<std::string> Defects;  // on the message, its parts and their header fields
  std::string Error;                 // an exception the reader raised; empty when none
  std::string Subject;
  std::string XMailer;
  std::string MessageId;  // the field's value as it stands, angle brackets included
  std::vector<std::string> FromNames, FromAddresses, ToNames, ToAddresses, CcNames, CcAddresses;
  std::string BodyCharset;                // of the text/plain part
  std::string Body;                       // the text/plain part, decoded
  std::vector<std::string> FileNames;     // of the attached parts, in order
  std::vector<std::string> Descriptions;  // their Content-Description, decoded
  std::vector<std::string> Attachments;   // their bytes, decoded
  // Every part that is no container: its header fields (decoded by Python, as they stand for
  // Perl), an empty line, its decoded bytes.
  std::vector<std::string> Parts;
};

// True when /usr/bin/python3 is there; tests GTEST_SKIP() otherwise.
bool MailReaderAvailable();
// True when perl can load MIME::Parser.
bool PerlMailReaderAvailable();

// One read-back per mail, in order (one Python process for all of them). Throws
// std::runtime_error when the reader cannot run.
std::vector<TMailReadBack> ReadMailsWithPython(const std::vector<std::string>& mails);
// The same with Perl's MIME::Parser; Defects are its parser's errors and warnings.
std::vector<TMailReadBack> ReadMailsWithPerl(const std::vector<std::string>& mails);

// The lines of a text split at CR LF or LF.
std::vector<std::string> TextLines(const std::string& text);

}  // namespace qvx::test
