#include "codec/stringlist.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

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
  EXPECT_EQ(TStringList::FromText(list.Text()), list);
  EXPECT_EQ(TStringList().Text(), "");
}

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
  list.Insert(99, "c");
  list.Delete(99);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"a", "b", "c"}));
  list.Delete(1);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace qvx
