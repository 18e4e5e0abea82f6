/*
 * Compares quoted arguments and environment blocks with exact expected text. The block tests feed
 * in a current environment and two overrides, then check which entries survive and in what order.
 * A small helper writes blocks in the system's layout, so input and expectation are built the same
 * way.
 */
#include "win7-client/base/command_line.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkoran::base {
namespace {

TEST(CommandLine, ArgumentsAreQuotedTheWayCommandLineToArgvWReadsThem) {
  // In the row with a backslash before a quote, one backslash is pending when the quote comes: 2 *
  // 1 + 1 = 3 backslashes are written, then the quote. In "C:\\my dir\\" the last backslash meets
  // the closing quote and is doubled, while the inner one stays single.
  const struct {
    std::u16string argument, quoted;
  } cases[] = {
      {u"-NoProfile", u"-NoProfile"},
      {u"", u"\"\""},
      {u"a b", u"\"a b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      // Backslashes stay single unless a quote follows them.
      {u"C:\\dir\\file", u"C:\\dir\\file"},
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"('Desktop')", u"('Desktop')"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.argument), c.quoted);

  const std::vector<std::u16string> arguments = {u"powershell.exe", u"-Command", u"a b"};
  EXPECT_EQ(commandLine(arguments), u"powershell.exe -Command \"a b\"");
}

std::u16string block(std::initializer_list<std::u16string_view> entries) {
  std::u16string out;
  for (const auto e : entries) (out += e).push_back(u'\0');
  // Without entries there is no NUL from the loop, so this one makes up the pair that ends an
  // empty block.
  if (entries.size() == 0) out.push_back(u'\0');
  out.push_back(u'\0');
  return out;
}

TEST(ChildEnvironment, TheTwoVariablesReplaceEveryCopyAndTheBlockIsSorted) {
  // Given in the reverse of their sorted order, so the expected blocks also show that overrides
  // are sorted in rather than just appended.
  const std::pair<std::u16string, std::u16string> overrides[] = {
      {u"VELKORAN_PROFILE_ROOT", u"C:\\p"},
      {u"VELKORAN_INSTALL_TARGET", u"C:\\t\\VELKORAN-Win7.exe"}};
  // The "=C:" entry comes first because its name keeps the leading "=", which sorts before
  // letters. The name ending in "ROOTX" stays because whole names are compared, not prefixes. For
  // "X=a=b" the name ends at the first "=" after its start, and the rest is value.
  const struct {
    const char* what;
    std::u16string current, expected;
  } cases[] = {
      {"empty", block({}),
       block(
           {u"VELKORAN_INSTALL_TARGET=C:\\t\\VELKORAN-Win7.exe", u"VELKORAN_PROFILE_ROOT=C:\\p"})},
      {"stale copies in any case, a lookalike kept",
       block({u"=C:=C:\\work", u"Path=C:\\windows", u"velkoran_install_target=C:\\evil.exe",
              u"VELKORAN_PROFILE_ROOTX=keep", u"Velkoran_Profile_Root=C:\\old", u"zeta=1"}),
       block({u"=C:=C:\\work", u"Path=C:\\windows",
              u"VELKORAN_INSTALL_TARGET=C:\\t\\VELKORAN-Win7.exe", u"VELKORAN_PROFILE_ROOT=C:\\p",
              u"VELKORAN_PROFILE_ROOTX=keep", u"zeta=1"})},
      // Compared in upper case: "a" before "B", and "velkorana" before
      // "VELKORAN_" since "A" (0x41) sorts before "_" (0x5F).
      {"unsorted input", block({u"B=2", u"VELKORAN_A=y", u"a=1", u"velkorana=x"}),
       block({u"a=1", u"B=2", u"velkorana=x", u"VELKORAN_A=y",
              u"VELKORAN_INSTALL_TARGET=C:\\t\\VELKORAN-Win7.exe",
              u"VELKORAN_PROFILE_ROOT=C:\\p"})},
      {"an entry whose value holds '='", block({u"X=a=b"}),
       block({u"VELKORAN_INSTALL_TARGET=C:\\t\\VELKORAN-Win7.exe", u"VELKORAN_PROFILE_ROOT=C:\\p",
              u"X=a=b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(environmentBlock(c.current, overrides), c.expected);
  }
}

}  // namespace
}  // namespace velkoran::base
