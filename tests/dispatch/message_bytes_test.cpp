// The composed test mail and the bytes a server receives for it, against digests taken from a
// known-good build: any change in how the message is composed, held or sent that alters one
// byte (line ends, Base64 line breaks, dot-stuffing, the final dot) shows here.

#include <gtest/gtest.h>

#include <string>

#include "codec/maildate.h"
#include "codec/md5.h"
#include "codec/strutil.h"
#include "dispatch/zvr_network.h"
#include "mime/mimemess.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/temp_dir.h"

namespace qvx {
namespace {

// Bytes from a fixed linear congruential sequence: the same on every machine.
std::string Noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

struct TComposed {
  std::string Text;  // the message lines joined with CR LF, boundaries replaced
  TStringList Lines;
  std::string Mixed, Alternative;
};

std::string NeutralBoundaries(std::string text, const TComposed& c) {
  text = ReplaceAll(text, c.Mixed, "BOUNDARY-MIXED");
  return ReplaceAll(text, c.Alternative, "BOUNDARY-ALTERNATIVE");
}

// The test mail with a fixed date: a body with dotted, long and non-ASCII lines, and three
// attachments (many Base64 lines with a short last one, none, exactly ten whole lines).
TComposed ComposeFixed(test::TTempDir& dir, bool once = false) {
  const TStringList body{".leading dot",
                         "..two dots",
                         ".",
                         "",
                         std::string(190, 'x') + " =end",
                         "P\xC5\x99\xC3\xAD"
                         "li\xC5\xA1 \xC5\xBEluou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88",
                         "trailing blank  "};
  TMimeMess mess;
  TMessHeader& h = mess.Header();
  h.From = "tester@example.org";
  h.ToList.Add("Recipient <rcpt@example.org>; second@example.org");
  h.CCList.Add("");
  h.Subject = "Bytes \xC4\x8D";
  h.XMailer = "tester@example.org";
  h.Date = EncodeDateTime(2024, 1, 7, 9, 5, 3);
  TMimePart& root = mess.AddMultipart("mixed", nullptr);
  TMimePart& alternative = mess.AddMultipart("alternative", &root);
  mess.AddTextPart(body, &alternative);
  mess.AddFilePart(dir.Write("Setting.txt", Noise(200001, 7)), &root);
  mess.AddFilePart(dir.Write("empty.bin", ""), &root);
  mess.AddFilePart(dir.Write("even.bin", Noise(540, 11)), &root);
  if (once) {
    mess.ComposeMessageOnce();
  } else {
    mess.ComposeMessage();
  }
  TComposed c;
  c.Lines = mess.Lines();
  c.Mixed = root.Boundary;
  c.Alternative = alternative.Boundary;
  c.Text = NeutralBoundaries(c.Lines.Text(), c);
  return c;
}

// Quoted-printable lines are at most 76 characters, the soft break included: the 190-character
// line goes out as 75 + "=", 75 + "=" and the rest (it was 78 + "=", 78 + "=", 34 + " =3Dend").
constexpr std::size_t kComposedSize = 276442;
constexpr const char* kComposedDigest = "2ad34ac4641b00f9e053592af3e42e07";
constexpr std::size_t kDataSize = 276448;
constexpr const char* kDataDigest = "03db5d1a26d2ad5631065d99cafc727e";

TEST(MessageBytes, ComposedMessageIsUnchanged) {
  for (const bool once : {false, true}) {
    SCOPED_TRACE(once ? "bodies moved into the lines" : "bodies copied");
    test::TTempDir dir;
    const TComposed c = ComposeFixed(dir, once);
    EXPECT_EQ(c.Text.size(), kComposedSize);
    EXPECT_EQ(BytesToHex(Md5Digest(c.Text)), kComposedDigest);
    // Every caller reading the list sees the same lines as its joined text, whether it goes
    // line by line (which takes the blocks apart) or not.
    EXPECT_EQ(c.Lines.TextSize(), c.Lines.Text().size());
    std::string joined;
    std::size_t count = 0;
    c.Lines.ForEachLine([&count](std::string_view) { ++count; });
    TStringList apart = c.Lines;
    for (const std::string& line : apart) joined += line + "\r\n";
    EXPECT_EQ(NeutralBoundaries(joined, c), c.Text);
    EXPECT_EQ(count, apart.Count());
  }
}

TEST(MessageBytes, ServerReceivesTheSameDataBytes) {
  test::TTempDir dir;
  const TComposed c = ComposeFixed(dir);
  std::size_t runs = 0;
  c.Lines.ForEachRun([&runs](const TStringList::TRun&) { ++runs; });
  ASSERT_LT(runs, c.Lines.Count());  // the attachments' lines go out as blocks
  test::FakeSmtpServer server("\n" + test::GreetEhlo("fake") +
                              "C* MAIL FROM:<tester@example.org>\nS: 250 ok\n"
                              "C: RCPT TO:<rcpt@example.org>\nS: 250 ok\n"
                              "C: RCPT TO:<second@example.org>\nS: 250 ok\n" +
                              test::fake::kDataOk + test::kQuitOk);
  std::string result;
  const bool ok = ZVR_Email::DeliverMessage(
      "127.0.0.1", server.PortText(), "", "", false, false, "tester@example.org",
      "Recipient <rcpt@example.org>; second@example.org", "", "", c.Lines, result);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_TRUE(ok) << result;
  const std::string received = server.Received();
  const std::size_t start = received.find("DATA\r\n");
  const std::size_t end = received.find("\r\n.\r\n", start);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string data = NeutralBoundaries(received.substr(start + 6, end + 5 - (start + 6)), c);
  EXPECT_EQ(data.size(), kDataSize);
  EXPECT_EQ(BytesToHex(Md5Digest(data)), kDataDigest);
  EXPECT_EQ(received.substr(end + 5), "QUIT\r\n");
}

}  // namespace
}  // namespace qvx
