#include "win7-client/base/command_line.hpp"

#include <algorithm>
#include <vector>

namespace velkoran::base {
namespace {

char16_t upperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; }

// The name of an entry: before its first "=", where a leading "=" (the
// hidden "=C:=C:\dir" entries) belongs to the name.
std::u16string_view entryName(std::u16string_view entry) {
  const auto at = entry.find(u'=', 1);
  return at == std::u16string_view::npos ? entry : entry.substr(0, at);
}

// Windows compares the names by their upper case; only ASCII letters can
// spell the names set here, so ASCII folding finds every copy of them.
bool nameLess(std::u16string_view a, std::u16string_view b) {
  return std::ranges::lexicographical_compare(a, b, {}, upperAscii, upperAscii);
}

bool nameEqual(std::u16string_view a, std::u16string_view b) {
  return std::ranges::equal(a, b, {}, upperAscii, upperAscii);
}

}  // namespace

std::u16string quoteArgument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos)
    return std::u16string(argument);
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote.
    out.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    out.push_back(c);
    backslashes = 0;
  }
  // ... and before the closing quote.
  out.append(2 * backslashes, u'\\');
  out.push_back(u'"');
  return out;
}

std::u16string commandLine(std::span<const std::u16string> arguments) {
  std::u16string out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out.push_back(u' ');
    out += quoteArgument(argument);
  }
  return out;
}

std::u16string environmentBlock(
    std::u16string_view current,
    std::span<const std::pair<std::u16string, std::u16string>> overrides) {
  std::vector<std::u16string> entries;
  while (!current.empty() && current.front() != u'\0') {
    const auto end = current.find(u'\0');
    const auto entry = current.substr(0, end);
    const bool replaced = std::ranges::any_of(
        overrides, [&](const auto& o) { return nameEqual(entryName(entry), o.first); });
    if (!replaced) entries.emplace_back(entry);
    if (end == std::u16string_view::npos) break;
    current.remove_prefix(end + 1);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + u"=" + value);
  std::ranges::stable_sort(entries, [](const std::u16string& a, const std::u16string& b) {
    return nameLess(entryName(a), entryName(b));
  });
  std::u16string block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(u'\0');
  }
  // An empty block still needs its two closing NULs.
  if (entries.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

}  // namespace velkoran::base
