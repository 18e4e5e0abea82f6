/*
 * Checks the text helpers against fixed samples, mostly as tables of input and expected output run
 * in a loop. The samples include malformed bytes and a lone surrogate, so the number of
 * replacement characters per broken sequence is pinned down as well as the plain conversions.
 */
#include "win7-client/base/text.hpp"

#include <gtest/gtest.h>

namespace velkoran::base {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
  const std::string samples[] = {"", "ascii", "Привет", "ß€", "emoji \xF0\x9F\x98\x80 end"};
  for (const auto& s : samples) EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s) << s;
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Utf, BrokenInputBecomesReplacementCharacters) {
  struct Case {
    std::string input;
    std::u16string expected;
  };
  // The first literal is split because a hex escape would otherwise take the b as another digit. A
  // broken sequence yields one U+FFFD for each byte here, since decoding resumes one byte on.
  const Case cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},     // overlong slash
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE2\x82", u"\uFFFD\uFFFD"},     // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.input), c.expected);
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

TEST(Case, LowerCasesTheScriptsInUse) {
  struct Case {
    std::string input, expected;
  };
  // The multiplication sign has no case and must stay, although it lies between the Latin-1
  // capitals.
  const Case cases[] = {
      {"Alice", "alice"},
      {"ÀÖØÞ×", "àöøþ×"},
      {"ĀĹŸŹİ", "āĺÿźi"},
      {"ΑΣΩΆΏ", "ασωάώ"},
      {"ЁЖЯЂ", "ёжяђ"},
      {"ѢҊӁӐ", "ѣҋӂӑ"},
      {"ԱՖ", "աֆ"},
      {"C:\\Users\\ИВАН\\AppData", "c:\\users\\иван\\appdata"},
      {"already lower ж", "already lower ж"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.input), c.expected) << c.input;
  EXPECT_TRUE(equalFold("Мария", "мАРИЯ"));
  EXPECT_FALSE(equalFold("Мария", "Мариа"));
}

TEST(Space, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"  bob \t\n", "bob"},
      {"\u00A0\u3000имя\u2003", "имя"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"x\xFF", "x\xFF"},  // a broken trailing byte is not space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.input), c.expected) << c.input;
}

TEST(Paths, KeepNonAsciiNames) {
  const std::string name = "профиль/данные";
  EXPECT_EQ(fromPath(toPath(name)), name);
}

}  // namespace
}  // namespace velkoran::base
