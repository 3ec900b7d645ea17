/*
 * Checks a list of text lines that can hold its lines one by one or packed in blocks of equal
 * width. Lines go in through FromText, SetText, Add, AddBlock or Append and come out through
 * readers such as Items, Text and ForEachLine. The block tests build a second, plain list of the
 * same lines and compare the two, so packing may show in ForEachRun but not in the other readers.
 */
#include "codec/stringlist.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Every reader must see the same lines whether they are held as blocks or one by one.
TEST(StringListBlocks, ReadersSeeTheSameLines) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(TStringList&)> build;
    Lines lines;
    std::size_t runs;  // stretches ForEachRun shows before anything takes the blocks apart
  } cases[] = {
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
         // Each single line is a run of its own and the block is one, so this gives 2 + 1 + 1 = 4
         // runs.
         l.Add("head");
         l.Add("");
         l.AddBlock("ab\r\ncd\r\n", 2);
         l.Add(".tail");
       },
       {"head", "", "ab", "cd", ".tail"},
       4},
      {"a block after a full one joins it",
       [](TStringList& l) {
         // The first block ends in a line of full width, so the next one of that width can
         // continue the same layout.
         l.AddBlock("ab\r\n", 2);
         l.AddBlock("cd\r\ne\r\n", 2);
       },
       {"ab", "cd", "e"},
       1},
      {"after a short last line, or of another width, a block stands alone",
       [](TStringList& l) {
         // "a" is shorter than width 2 and closes its block; "cd" is full, but the next width is
         // 3.
         l.AddBlock("a\r\n", 2);
         l.AddBlock("cd\r\n", 2);
         l.AddBlock("xyz\r\n", 3);
       },
       {"a", "cd", "xyz"},
       3},
      {"a text not of the block shape goes in line by line",
       [](TStringList& l) {
         // In turn: a line wider than 2, a missing final CR LF, width 0, and an empty text that
         // adds nothing.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    c.build(list);
    const TStringList plain(c.lines);
    std::size_t runs = 0;
    // Counted first, while the list is as it was built; later calls may take the blocks apart.
    list.ForEachRun([&runs](const TStringList::TRun&) { ++runs; });
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(list.Count(), c.lines.size());
    // TextSize has to include the CR LF of each line: "abc", "def" and "g" give 7 + 6 = 13.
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
