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
      {"LineEndCarried", "\nb\r\n", 0, true, false, ""},
      {"LongerThanTheLimit", "abcde\r\n", 4, false, false, ""},
      {"AsLongAsTheLimit", "abcd\r\n", 4, false, true, "abcd"},
      {"LinesBehindItDoNotCount", "ab\r\ncdefgh\r\n", 2, false, true, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLineBuffer buffer;
    if (c.carriedCR) {
      buffer.Append("x\r", true);
      std::size_t scanned = 0;
      buffer.Cut(buffer.Find("\r\n", true, scanned));
      ASSERT_TRUE(buffer.PendingCR());
    }
    buffer.Append(c.pending, false);
    const TLineBuffer::TMatch whole = buffer.CrLfLineAtFront(c.limit);
    ASSERT_EQ(whole.Found(), c.taken);
    if (c.taken) {
      EXPECT_EQ(buffer.Cut(whole), c.line);
    }
    EXPECT_EQ(buffer.Text(), c.taken ? c.pending.substr(c.line.size() + 2) : c.pending);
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
