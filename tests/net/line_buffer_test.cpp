// The receive buffer on its own: packets in, lines and terminated texts out, the line-end
// carry between packets and the shortcut for a whole CR LF line.
#include "net/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvx {
namespace {

// Reads texts as the socket does: each read starts on what is buffered (applying the carried
// line end) and appends packets until the terminator is found; stops when the packets run out.
std::vector<std::string> ReadTexts(TLineBuffer& buffer, const std::vector<std::string>& packets,
                                   const std::string& terminator, bool convert) {
  const bool lineMode = convert && terminator == "\r\n";
  std::vector<std::string> texts;
  std::size_t next = 0;
  for (;;) {
    std::size_t scanned = 0;
    TLineBuffer::TMatch match;
    for (bool first = true; !match.Found(); first = false) {
      if (first && !buffer.Empty()) {
        buffer.DropCarriedLineEnd(convert);
      } else if (next < packets.size()) {
        buffer.Append(packets[next++], convert);
      } else {
        return texts;
      }
      match = buffer.Find(terminator, lineMode, scanned);
    }
    texts.push_back(buffer.Cut(match));
  }
}

TEST(LineBuffer, TextsAcrossPackets) {
  struct Case {
    const char* name = "";
    std::vector<std::string> packets = {};
    std::string terminator = "\r\n";
    bool convert = true;
    std::vector<std::string> texts = {};
    std::string left = {};
    bool pendingCR = false;
    bool pendingLF = false;
  };
  const Case cases[] = {
      {.name = "CrLfLinesInOnePacket",
       .packets = {"a\r\nb\r\nc"},
       .convert = false,
       .texts = {"a", "b"},
       .left = "c"},
      {.name = "LoneCrThenLfStartingTheNextPacket",
       .packets = {"one\r", "\ntwo\r\n"},
       .texts = {"one", "two"}},
      {.name = "LoneLfThenCrStartingTheNextPacket",
       .packets = {"one\n", "\rtwo\n\r"},
       .texts = {"one", "two"}},
      {.name = "CarriedLfIsDroppedOnceOnly",
       .packets = {"a\r", "\n\nb\r\n"},
       .texts = {"a", "", "b"}},
      {.name = "CarryOnlyForTheMatchingByte",
       .packets = {"a\r", "\rb\r\n"},
       .texts = {"a", "", "b"}},
      {.name = "LastLineEndingInALoneCrIsPending",
       .packets = {"x\r"},
       .texts = {"x"},
       .pendingCR = true},
      {.name = "WithoutConvertCrLfSplitAcrossPackets",
       .packets = {"x\r", "\ny\nz\r\n"},
       .convert = false,
       .texts = {"x", "y\nz"}},
      {.name = "LongTerminatorStraddlesPackets",
       .packets = {"body\r\n.", "\r", "\nnext"},
       .terminator = "\r\n.\r\n",
       .texts = {"body"},
       .left = "next"},
      {.name = "OtherTerminatorKeepsLineEnds",
       .packets = {"k=v\r\n;", "x;"},
       .terminator = ";",
       .texts = {"k=v\r\n", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLineBuffer buffer;
    EXPECT_EQ(ReadTexts(buffer, c.packets, c.terminator, c.convert), c.texts);
    EXPECT_EQ(buffer.Text(), c.left);
    EXPECT_EQ(buffer.PendingCR(), c.pendingCR);
    EXPECT_EQ(buffer.PendingLF(), c.pendingLF);
  }
}

TEST(LineBuffer, WholeCrLfLineShortcut) {
  struct Case {
    const char* name;
    std::string pending;
    std::size_t limit;  // longest line
    bool carriedCR;     // the line before ended in a lone CR
    bool taken;
    std::string line;
  };
  const Case cases[] = {
      {"WholeLine", "250 ok\r\nnext", 0, false, true, "250 ok"},
      {"EmptyLine", "\r\n", 0, false, true, ""},
      {"PartialLine", "250 o", 0, false, false, ""},
      {"CrAtTheEnd", "250 ok\r", 0, false, false, ""},
      {"LoneLfFirst", "a\nb\r\n", 0, false, false, ""},
      {"LfCrFirst", "a\n\rb\r\n", 0, false, false, ""},
      {"LineEndCarried", "\nb\r\n", 0, true, false, ""},
      {"LongerThanTheLimit", "abcde\r\n", 4, false, false, ""},
      {"AsLongAsTheLimit", "abcd\r\n", 4, false, true, "abcd"},
      {"LinesBehindItDoNotCount", "ab\r\ncdefgh\r\n", 2, false, true, "ab"},
      {"LfEndsTheFirstBlock", "abcdefghijklmn\r\n", 0, false, true, "abcdefghijklmn"},
      {"CrLfAcrossTheFirstBlock", "abcdefghijklmno\r\n", 0, false, true, "abcdefghijklmno"},
      {"LongLine", std::string(40, 'x') + "\r\n", 0, false, true, std::string(40, 'x')},
      {"LongLineOverTheLimit", std::string(20, 'x') + "\r\n", 19, false, false, ""},
      {"LongLineAtTheLimit", std::string(20, 'x') + "\r\n", 20, false, true, std::string(20, 'x')},
  };
  // Each case as it stands and with bytes behind it (no line end among them), so that short
  // lines are also met with a whole block of bytes pending.
  for (const Case& c : cases) {
    for (const std::string tail : {"", "~~~~~~~~~~~~~~~~"}) {
      SCOPED_TRACE(std::string(c.name) + (tail.empty() ? "" : " with bytes behind"));
      const std::string pending = c.pending + tail;
      TLineBuffer buffer;
      if (c.carriedCR) {
        buffer.Append("x\r", true);
        std::size_t scanned = 0;
        buffer.Cut(buffer.Find("\r\n", true, scanned));
        ASSERT_TRUE(buffer.PendingCR());
      }
      buffer.Append(pending, false);
      bool taken = !c.taken;
      const std::string line = buffer.CutCrLfLineAtFront(c.limit, taken);
      ASSERT_EQ(taken, c.taken);
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(buffer.Text(), c.taken ? pending.substr(c.line.size() + 2) : pending);
    }
  }
}

// The search steps over whole blocks and words: a break is found at whatever offset it has,
// among bytes that differ from CR or LF only in one bit or the high bit.
TEST(LineBuffer, BreakFoundAtEveryOffset) {
  const std::string kNearMisses =
      "\x8d\x8a\x0c\x0e\xff\x0b\x09"
      "a";
  for (std::size_t at = 0; at < 48; ++at) {
    SCOPED_TRACE(at);
    std::string text;
    for (std::size_t i = 0; i < at; ++i) text += kNearMisses[i % kNearMisses.size()];
    TLineBuffer lines;
    lines.Append(text + "\r\n" + kNearMisses, false);
    bool taken = false;
    EXPECT_EQ(lines.CutCrLfLineAtFront(0, taken), text);
    EXPECT_TRUE(taken);
    for (const char* end : {"\r", "\n"}) {
      TLineBuffer buffer;
      buffer.Append(text + end + kNearMisses + kNearMisses, false);
      std::size_t scanned = 0;
      const TLineBuffer::TMatch match = buffer.Find("\r\n", true, scanned);
      EXPECT_EQ(match.At, at);
      EXPECT_EQ(match.Length, 1u);
    }
    TLineBuffer none;
    none.Append(text, false);
    std::size_t scanned = 0;
    EXPECT_FALSE(none.Find("\r\n", true, scanned).Found());
  }
}

TEST(LineBuffer, RoomIsNotPendingUntilCommitted) {
  TLineBuffer buffer;
  buffer.Append("ab", false);
  char* room = buffer.Room(8);
  room[0] = 'c';
  room[1] = 'd';
  EXPECT_EQ(buffer.Text(), "ab");
  EXPECT_EQ(buffer.Commit(2, false), 2u);
  EXPECT_EQ(buffer.Text(), "abcd");
  EXPECT_EQ(buffer.TakeAll(), "abcd");
  EXPECT_TRUE(buffer.Empty());
}

// Packets of every small size over a long stream: the consumed front is dropped and the room
// reused while lines are cut, and no byte is lost or repeated on the way.
TEST(LineBuffer, LongStreamInPacketsOfEverySize) {
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    expected.push_back("250-line " + std::to_string(i));
    stream += expected.back() + "\r\n";
  }
  std::vector<std::string> packets;
  for (std::size_t at = 0, size = 1; at < stream.size(); at += size, size = size % 23 + 1) {
    packets.push_back(stream.substr(at, size));
  }
  TLineBuffer buffer;
  EXPECT_EQ(ReadTexts(buffer, packets, "\r\n", true), expected);
  EXPECT_TRUE(buffer.Empty());
}

}  // namespace
}  // namespace qvx
