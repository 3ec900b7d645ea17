#include "smtp/data_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvx::test {
namespace {

// A send limit small enough to write the sends out: a block of width 3 (5 bytes a line) puts
// two lines in one.
constexpr std::size_t kLimit = 12;

// Lines of 3 bytes made of the bytes as they are, so an encoded block can hold dot lines.
const TLineEncoder kRawLines{
    3,
    3,
    [](std::size_t pieceBytes) { return pieceBytes; },
    [](std::string_view bytes, std::string& out) {
      for (std::size_t at = 0; at < bytes.size(); at += 3)
        out.append(bytes.substr(at, 3)) += "\r\n";
    },
    [](char) { return true; },
};

std::string Block(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

struct TSent {
  std::vector<std::string> Sends;
  std::vector<TDataSend> Told;  // as the sink was told them (Bytes not kept)
  TDataWritten Written;
};

// Writes `list` at kLimit; the sink fails the send numbered `failAt` (1 for the first; 0 never).
TSent Write(const TStringList& list, std::size_t failAt = 0) {
  TSent sent;
  sent.Written = WriteData(
      ListSource(list),
      [&](const TDataSend& send) {
        sent.Sends.emplace_back(send.Bytes);
        sent.Told.push_back({{}, send.Lines, send.MessageBytes});
        return sent.Sends.size() != failAt;
      },
      kLimit);
  return sent;
}

// The message a server takes from the sends: the lines up to the final dot, leading dots
// halved; empty (and a failure) when the sends do not end in the final dot.
std::string Unstuffed(const std::vector<std::string>& sends) {
  std::string wire;
  for (const std::string& send : sends) wire += send;
  std::string text;
  for (std::size_t at = 0; at < wire.size();) {
    const std::size_t end = wire.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string_view line = std::string_view(wire).substr(at, end - at);
    at = end + 2;
    if (line == ".") {
      EXPECT_EQ(at, wire.size()) << "bytes after the final dot";
      return text;
    }
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    text.append(line) += "\r\n";
  }
  ADD_FAILURE() << "no final dot";
  return {};
}

TEST(DataWriter, SendsOfAWholeMessage) {
  struct Case {
    const char* name;
    std::function<void(TStringList&)> build;
    std::vector<std::string> sends;
  };
  const std::string longLine = "0123456789abc";  // over the limit on its own
  const Case cases[] = {
      {"no lines: the final dot alone", [](TStringList&) {}, {".\r\n"}},
      {"dot lines first, in the middle and last; the final dot with the last send",
       [](TStringList& l) {
         for (const char* line : {".a", "b", ".", "c."}) l.Add(line);
       },
       {"..a\r\nb\r\n..\r\n", "c.\r\n.\r\n"}},
      // 9 pending + ".a" reaches the limit only with the doubled dot.
      {"a doubled dot counts toward the limit",
       [](TStringList& l) {
         l.Add("abcdefg");
         l.Add(".a");
       },
       {"abcdefg\r\n", "..a\r\n.\r\n"}},
      // The check leaves out the line's CR LF: 9 pending + "ab" stays under 12.
      {"a send of single lines may end one byte over the limit",
       [](TStringList& l) {
         for (const char* line : {"abcdefg", "ab", "c"}) l.Add(line);
       },
       {"abcdefg\r\nab\r\n", "c\r\n.\r\n"}},
      {"a long line goes alone after what was pending",
       [&](TStringList& l) {
         l.Add("a");
         l.Add(longLine);
         l.Add("b");
       },
       {"a\r\n", longLine + "\r\n", "b\r\n.\r\n"}},
      {"a long first line: no empty send before it",
       [&](TStringList& l) {
         l.Add(longLine);
         l.Add("d");
       },
       {longLine + "\r\n", "d\r\n.\r\n"}},
      {"a block longer than a send goes in whole sends, the rest pending",
       [](TStringList& l) {
         l.AddBlock(Block({"aaa", "bbb", "ccc", "ddd", "eee"}), 3);
       },
       {"aaa\r\nbbb\r\n", "ccc\r\nddd\r\n", "eee\r\n.\r\n"}},
      {"a block fills the pending send with whole lines",
       [](TStringList& l) {
         l.Add("x");
         l.AddBlock(Block({"aaa", "bbb", "ccc"}), 3);
       },
       {"x\r\naaa\r\n", "bbb\r\nccc\r\n.\r\n"}},
      {"dot lines first, in the middle and last in a block",
       [](TStringList& l) {
         l.AddBlock(Block({".aa", "bbb", ".cc", "ddd", ".ee"}), 3);
       },
       {"..aa\r\nbbb\r\n", "..cc\r\nddd\r\n", "..ee\r\n.\r\n"}},
      {"dot lines on both sides of a block boundary",
       [](TStringList& l) {
         l.AddBlock(Block({"aaa", ".bb"}), 3);
         l.AddBlock(Block({".c", "dd"}), 2);
       },
       {"aaa\r\n..bb\r\n", "..c\r\ndd\r\n.\r\n"}},
      {"a block line over the limit goes alone, its dot doubled",
       [&](TStringList& l) {
         l.AddBlock(Block({"." + longLine.substr(1), longLine}), 13);
       },
       {".." + longLine.substr(1) + "\r\n", longLine + "\r\n.\r\n"}},
      {"an encoded block's lines as they are made, dots doubled",
       [](TStringList& l) { l.AddEncodedBlock(".abcde.f", kRawLines); },
       {"..ab\r\ncde\r\n", "..f\r\n.\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    c.build(list);
    const TSent sent = Write(list);
    EXPECT_EQ(sent.Sends, c.sends);
    EXPECT_EQ(Unstuffed(sent.Sends), list.Text());
    // Over the limit only as the rule allows: one line alone, or one byte after single lines;
    // the final dot comes on top.
    std::int64_t lines = 0;
    std::int64_t bytes = 0;
    for (std::size_t i = 0; i < sent.Sends.size(); ++i) {
      const TDataSend& told = sent.Told[i];
      const bool last = i + 1 == sent.Sends.size();
      EXPECT_EQ(sent.Sends[i].size(), static_cast<std::size_t>(told.MessageBytes) + (last ? 3 : 0));
      EXPECT_EQ(static_cast<std::int64_t>(TStringList::FromText(sent.Sends[i]).Count()),
                told.Lines + (last ? 1 : 0));
      if (told.Lines > 1) {
        EXPECT_LE(told.MessageBytes, static_cast<std::int64_t>(kLimit) + 1) << i;
      }
      lines += told.Lines;
      bytes += told.MessageBytes;
    }
    EXPECT_EQ(sent.Written.Lines, static_cast<std::int64_t>(list.Count()));
    EXPECT_EQ(sent.Written.Lines, lines);
    EXPECT_EQ(sent.Written.Bytes, bytes);
    EXPECT_EQ(sent.Written.Bytes,
              static_cast<std::int64_t>(list.TextSize() + list.LinesStartingWith('.')));
    EXPECT_TRUE(sent.Written.Ended);
  }
}

// A send that failed ends the message: nothing more is offered, the final dot neither, and only
// what the sink took is counted.
TEST(DataWriter, FailedSendEndsTheMessage) {
  TStringList list;
  list.AddBlock(Block({"aaa", "bbb", "ccc", "ddd", "eee"}), 3);
  const TSent sent = Write(list, 2);
  EXPECT_EQ(sent.Sends, (std::vector<std::string>{"aaa\r\nbbb\r\n", "ccc\r\nddd\r\n"}));
  EXPECT_EQ(sent.Written.Lines, 2);
  EXPECT_EQ(sent.Written.Bytes, 10);
  EXPECT_FALSE(sent.Written.Ended);
}

// A source that could not make the whole message: what it made goes out, the final dot not.
TEST(DataWriter, CutSourceGetsNoFinalDot) {
  const TDataSource cut = [](const TDataPut& put) {
    put(TDataPiece{"made", 0, 1});
    return false;
  };
  std::string wire;
  const TDataWritten written = WriteData(cut, [&wire](const TDataSend& send) {
    wire += send.Bytes;
    return true;
  });
  EXPECT_EQ(wire, "made\r\n");
  EXPECT_EQ(written.Lines, 1);
  EXPECT_FALSE(written.Ended);
}

// Deferred bytes that count their reads and fail the one numbered `failAt` (1 for the first).
class TCountedBytes final : public TBlockBytes {
 public:
  TCountedBytes(std::uint64_t size, int failAt) : size_(size), failAt_(failAt) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t, std::size_t count, std::string& out) override {
    out.assign(count, 'a');
    return ++reads_ != failAt_;
  }
  std::string Failure() const override { return reads_ >= failAt_ && failAt_ > 0 ? "cut" : ""; }
  int Reads() const { return reads_; }

 private:
  std::uint64_t size_;
  int failAt_;
  int reads_ = 0;
};

// A list that cannot make all its lines leaves out the final dot and says so (Unmade); a send
// that fails stops the reads, so a large file is not read on for nothing.
TEST(DataWriter, DeferredBytesThatFailOrAreNotWanted) {
  const auto bytes = std::make_shared<TCountedBytes>(3 * 300000, 2);
  TStringList list;
  list.Add("head");
  list.AddDeferredBlock(bytes, kRawLines);
  const TSent cut = Write(list);
  EXPECT_TRUE(cut.Written.Unmade);
  EXPECT_FALSE(cut.Written.Ended);
  EXPECT_EQ(bytes->Reads(), 2);
  EXPECT_EQ(list.ReadFailure(), "cut");
  std::string wire;
  for (const std::string& send : cut.Sends) wire += send;
  EXPECT_EQ(wire.find(".\r\n"), std::string::npos);

  const auto unwanted = std::make_shared<TCountedBytes>(3 * 300000, 0);
  TStringList large;
  large.AddDeferredBlock(unwanted, kRawLines);
  const TSent stopped = Write(large, 1);
  EXPECT_FALSE(stopped.Written.Unmade);
  EXPECT_FALSE(stopped.Written.Ended);
  EXPECT_EQ(unwanted->Reads(), 1);
}

// A send's worth of a block's lines is not copied: the sink gets the list's own bytes.
TEST(DataWriter, WholeSendsComeStraightFromTheBlock) {
  TStringList list;
  list.AddBlock(Block({"aaa", "bbb", "ccc", "ddd", "eee"}), 3);
  std::string_view held;
  list.ForEachRun([&held](const TStringList::TRun& run) { held = run.Text; });
  std::vector<const char*> starts;
  WriteData(
      ListSource(list),
      [&starts](const TDataSend& send) {
        starts.push_back(send.Bytes.data());
        return true;
      },
      kLimit);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], held.data());
  EXPECT_EQ(starts[1], held.data() + 10);
  EXPECT_NE(starts[2], held.data() + 20);  // the rest waited for the final dot in a copy
}

}  // namespace
}  // namespace qvx::test
