#include "codec/stringlist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/file_read.h"
#include "tests/support/temp_dir.h"

namespace qvx {
namespace {

// CR LF is one break, while a lone CR, a lone LF and each half of LF CR are breaks of their own. A
// break ends a line instead of starting one, so "a\r\n" is one item and "\r\n" is one empty item.
// A zero byte ends the text, and right after a break it adds no further item.
TEST(StringListText, SplitsAtEveryKindOfBreak) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n", {""}},
      {"a\r\r\nb", {"a", "", "b"}},
      {std::string("ab\0cd\r\ne", 8), {"ab"}},
      {std::string("a\r\n\0b", 5), {"a"}},
      {std::string("\r\n\0", 3), {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TStringList::FromText(c.text).Items(), c.items);
  }
}

// Lines past the limit are dropped, not kept as one last item: with limit 2, "a\nb\rc\r\nd" gives
// just "a" and "b".
TEST(StringListText, ALimitTakesOnlyTheFirstLines) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> items;
  } cases[] = {
      {"fewer lines than the limit", "a\r\nb", 3, {"a", "b"}},
      {"the rest is left unsplit", "a\nb\rc\r\nd", 2, {"a", "b"}},
      {"an empty line counts", "\r\n\r\nc", 2, {"", ""}},
      {"a zero byte still ends the text", std::string("a\0b\nc", 5), 2, {"a"}},
      {"no lines", "a\r\nb", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TStringList::FromText(c.text, c.limit).Items(), c.items);
  }
}

TEST(StringListText, JoinsWithCrLfAfterEveryItem) {
  TStringList list{"a", "", "b"};
  EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
  // The break after the last item is what makes the round trip work: without it an empty last item
  // would be lost on reading back.
  EXPECT_EQ(TStringList::FromText(list.Text()), list);
  EXPECT_EQ(TStringList().Text(), "");
}

// A space, tab, comma or quote mark brings on the quotes, and inner marks are doubled. An empty
// item is written as a quoted pair when it is alone, which tells it from an empty list, but stays
// bare between others.
TEST(StringListText, CommaTextQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> items;
    std::string comma;
  } cases[] = {
      {{""}, "\"\""},
      {{}, ""},
      {{"a@b.cz"}, "a@b.cz"},
      {{"Jan <a@b.cz>"}, "\"Jan <a@b.cz>\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"a,b"}, "\"a,b\""},
      {{"a\tb"}, "\"a\tb\""},
      {{"a;b"}, "a;b"},
      {{"a", "", "b c"}, "a,,\"b c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comma);
    EXPECT_EQ(TStringList(c.items).CommaText(), c.comma);
  }
}

TEST(StringListEditing, InsertAndDeleteStayInBounds) {
  TStringList list{"b"};
  list.Insert(0, "a");
  // An index past the end appends on Insert and does nothing on Delete.
  list.Insert(99, "c");
  list.Delete(99);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"a", "b", "c"}));
  list.Delete(1);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"a", "c"}));
}

// Encoded-block fixture: two bytes to a line of four hex digits (a last odd byte to two).
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
const TLineEncoder kHexLines{
    2,
    4,
    [](std::size_t pieceBytes) { return pieceBytes * 2; },
    [](std::string_view bytes, std::string& out) {
      for (std::size_t at = 0; at < bytes.size(); at += 2) out += Hex(bytes.substr(at, 2)) + "\r\n";
    },
    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); },
};

std::vector<std::string> HexLines(std::string_view bytes) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += 2) lines.push_back(Hex(bytes.substr(at, 2)));
  return lines;
}

// Every reader must see the same lines whether they are held as blocks or one by one.
TEST(StringListBlocks, ReadersSeeTheSameLines) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(TStringList&)> build;
    Lines lines;
    std::size_t runs;  // stretches ForEachRun shows before anything takes the blocks apart
  };
  // Large enough to be made in several visits of at most kEncodedRunBytes.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += static_cast<char>(i * 7);
  Lines manyLines = HexLines(many);
  manyLines.insert(manyLines.begin(), "head");
  const Case cases[] = {
      {"one block, short last line",
       [](TStringList& l) { l.AddBlock("abc\r\ndef\r\ng\r\n", 3); },
       {"abc", "def", "g"},
       1},
      {"an empty last line", [](TStringList& l) { l.AddBlock("abc\r\n\r\n", 3); }, {"abc", ""}, 1},
      {"a CR inside a line is a byte of it",
       [](TStringList& l) { l.AddBlock("a\rc\r\nd\ne\r\n", 3); },
       {"a\rc", "d\ne"},
       1},
      {"lines before and after a block",
       [](TStringList& l) {
         l.Add("head");
         l.Add("");
         l.AddBlock("ab\r\ncd\r\n", 2);
         l.Add(".tail");
       },
       {"head", "", "ab", "cd", ".tail"},
       4},
      {"a block after a full one joins it",
       [](TStringList& l) {
         l.AddBlock("ab\r\n", 2);
         l.AddBlock("cd\r\ne\r\n", 2);
       },
       {"ab", "cd", "e"},
       1},
      {"after a short last line, or of another width, a block stands alone",
       [](TStringList& l) {
         l.AddBlock("a\r\n", 2);
         l.AddBlock("cd\r\n", 2);
         l.AddBlock("xyz\r\n", 3);
       },
       {"a", "cd", "xyz"},
       3},
      {"a text not of the block shape goes in line by line",
       [](TStringList& l) {
         l.AddBlock("ab\r\ncdef\r\n", 2);
         l.AddBlock("ab\r\ncd", 2);
         l.AddBlock("x\r\n", 0);
         l.AddBlock("", 2);
       },
       {"ab", "cdef", "ab", "cd", "x"},
       5},
      {"appended lists keep their blocks",
       [](TStringList& l) {
         TStringList body;
         body.AddBlock("ab\r\ncd\r\n", 2);
         TStringList plain{"p", "q"};
         l.Add("h");
         l.Append(std::move(plain));
         l.Append(std::move(body));
       },
       {"h", "p", "q", "ab", "cd"},
       4},
      {"an encoded block, odd last byte",
       [](TStringList& l) {
         l.AddEncodedBlock("\x01\xff\x10", kHexLines);
         l.AddEncodedBlock("", kHexLines);
         l.AddBlock("zz\r\n", 2);
       },
       {"01ff", "10", "zz"},
       2},
      {"an encoded block made in visits",
       [&many](TStringList& l) {
         l.Add("head");
         l.AddEncodedBlock(many, kHexLines);
       },
       manyLines,
       1 + (many.size() * 3 + TStringList::kEncodedRunBytes - 1) / TStringList::kEncodedRunBytes},
  };
  const test::TTempDir dir("qvx-stringlist");
  const std::string manyFile = dir.Write("many.bin", many);
  const Case deferred = {
      "a deferred block read from its file in visits",
      [&manyFile](TStringList& l) {
        l.Add("head");
        std::string error;
        l.AddDeferredBlock(OpenFileBytes(manyFile, 1 << 20, error), kHexLines);
        ASSERT_EQ(error, "");
      },
      manyLines,
      1 + (many.size() * 3 + TStringList::kEncodedRunBytes - 1) / TStringList::kEncodedRunBytes};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(deferred);
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    TStringList list;
    c.build(list);
    const TStringList plain(c.lines);
    EXPECT_EQ(list.LinesStartingWith('.'), plain.LinesStartingWith('.'));
    EXPECT_EQ(list.LinesStartingWith('1'), plain.LinesStartingWith('1'));
    std::size_t runs = 0;
    list.ForEachRun([&runs](const TStringList::TRun&) { ++runs; });
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(list.Count(), c.lines.size());
    EXPECT_EQ(list.TextSize(), plain.Text().size());
    EXPECT_EQ(list.Text(), plain.Text());
    Lines visited;
    list.ForEachLine([&visited](std::string_view line) { visited.emplace_back(line); });
    EXPECT_EQ(visited, c.lines);
    const TStringList copy = list;
    EXPECT_EQ(copy, plain);  // compared line by line
    EXPECT_EQ(list.Items(), c.lines);
    EXPECT_EQ(list.Count(), c.lines.size());
    list.Insert(1, "ins");
    list.Delete(0);
    EXPECT_EQ(list.Count(), c.lines.size());
    EXPECT_EQ(list[0], "ins");
  }
}

// A deferred block's file that changed after it was opened stops every walk over the lines, and
// the list says why, naming the file; back as it was, the lines come whole again.
TEST(StringListBlocks, ADeferredFileThatChangedStopsTheWalk) {
  const test::TTempDir dir("qvx-stringlist");
  const std::string bytes(200000, 'q');
  const std::string path = dir.Write("attached.bin", bytes);
  std::string error;
  TStringList list;
  list.Add("head");
  list.AddDeferredBlock(OpenFileBytes(path, 1 << 20, error), kHexLines);
  list.Add("tail");
  ASSERT_EQ(error, "");
  EXPECT_EQ(list.Count(), 2 + bytes.size() / 2);  // counted from the size, nothing read
  struct Case {
    const char* name;
    std::string content;
    std::string failure;  // empty: whole
  };
  const Case cases[] = {
      {"shorter", bytes.substr(0, 150000),
       "the file \"" + path +
           "\" ends after 150000 bytes, not the 200000 it had when the mail "
           "was made"},
      {"longer", bytes + "x",
       "the file \"" + path + "\" holds more than the 200000 bytes it had when the mail was made"},
      {"as it was", bytes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("attached.bin", c.content);
    std::size_t lines = 0;
    bool tail = false;
    const bool whole = list.ForEachRun([&](const TStringList::TRun& run) {
      lines += run.Lines;
      tail = run.Width == 0 && run.Text == "tail";
    });
    EXPECT_EQ(whole, c.failure.empty());
    EXPECT_EQ(tail, c.failure.empty());
    EXPECT_EQ(list.ReadFailure(), c.failure);
    EXPECT_EQ(lines == list.Count(), c.failure.empty());
  }
  // The file cannot be had at all.
  EXPECT_EQ(OpenFileBytes(dir.File("missing.bin"), 1 << 20, error), nullptr);
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(OpenFileBytes(path, 100, error), nullptr);
  EXPECT_EQ(error, "The file is too large (200000 bytes; at most 100)");
}

TEST(StringListBlocks, LinesStartingWithCountsEveryKindOfStretch) {
  TStringList list{".a", "b", ""};
  EXPECT_EQ(list.LinesStartingWith('.'), 1u);
  list.AddBlock(".x\r\nyy\r\n.\r\n", 2);
  list.AddBlock("..\r\n\r\n", 2);  // an empty last line starts with nothing
  list.AddEncodedBlock("\xab\xcd\x0a", kHexLines);
  EXPECT_EQ(list.LinesStartingWith('.'), 4u);
  EXPECT_EQ(list.LinesStartingWith('\r'), 0u);
  EXPECT_EQ(list.LinesStartingWith('a'), 1u);
  EXPECT_EQ(list.LinesStartingWith('0'), 1u);
}

TEST(StringListBlocks, ClearAndSetTextDropTheBlocks) {
  TStringList list;
  list.AddBlock("ab\r\ncd\r\n", 2);
  list.SetText("x\r\ny");
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"x", "y"}));
  list.AddBlock("ab\r\n", 2);
  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Text(), "");
  // The list must be usable after Clear, with nothing of the old block showing up beside the new
  // line.
  list.Add("z");
  EXPECT_EQ(list.CommaText(), "z");
}

}  // namespace
}  // namespace qvx
