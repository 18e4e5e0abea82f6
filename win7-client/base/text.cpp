/*
 * Converts text between UTF-8 and UTF-16 and lower-cases, trims and unescapes it by rules held
 * here. Whatever reads UTF-8 by code point goes through one decoder, which moves the caller's
 * index forward by at least one byte, so its loops end on broken input too. Lower-casing and the
 * way back from UTF-16 share one encoder. Nothing here keeps state between calls.
 */
#include "win7-client/base/text.hpp"

#include <cstdint>

namespace velkoran::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it; malformed input yields U+FFFD
// and consumes one byte, as Go and the WHATWG decoder do.
char32_t decodeOne(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only begin an overlong form, and F5 upwards would
  // pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh: E2 41
    // 42 gives U+FFFD, then A and B.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest value for the length catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Expects a code point that is no surrogate, which both callers ensure. U+20AC takes three bytes:
// E2 from the top four bits, 82 from the middle six, AC from the last six.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isEven(char32_t cp) { return cp % 2 == 0; }

char32_t lowerOne(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // Latin-1 Supplement.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  // Latin Extended-A: upper case at the even, lower at the odd code point,
  // except for the run 0x139..0x148 and 0x179..0x17E, which are shifted by one.
  if (c >= 0x100 && c <= 0x137) return c == 0x130 ? U'i' : (isEven(c) ? c + 1 : c);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return isEven(c) ? c : c + 1;
  if (c >= 0x14A && c <= 0x177) return isEven(c) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  // Greek.
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  // 0x3A2 is unassigned, a gap in the run of capitals.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x3D8 && c <= 0x3EF) return isEven(c) ? c + 1 : c;
  // Cyrillic.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return isEven(c) ? c + 1 : c;
  if (c == 0x4C0) return 0x4CF;
  // With 0x4C0 paired apart, the capitals here sit at the odd code points: 0x4C1 becomes 0x4C2.
  if (c >= 0x4C1 && c <= 0x4CE) return isEven(c) ? c : c + 1;
  // Armenian.
  if (c >= 0x531 && c <= 0x556) return c + 48;
  return c;
}

// U+FFFD is not in the set, so a broken byte stops the trimming.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char32_t cp = decodeOne(utf8, i);
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten,
      // 0x200, give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::filesystem::path toPath(std::string_view utf8) {
  // The detour through UTF-16 turns malformed bytes into U+FFFD, so the path is built from valid
  // UTF-8.
  const std::string clean = utf16ToUtf8(utf8ToUtf16(utf8));
  return std::filesystem::path(std::u8string(clean.begin(), clean.end()));
}

std::string fromPath(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// The result can be shorter than the input, as U+0130 takes two bytes and its i one, so offsets do
// not carry over.
std::string toLower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) appendUtf8(out, lowerOne(decodeOne(utf8, i)));
  return out;
}

std::size_t codePointCount(std::string_view utf8) {
  std::size_t n = 0;
  for (const unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> unescapeQuery(std::string_view component) {
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '+') {
      out.push_back(' ');
    } else if (component[i] == '%') {
      // Both digits must be there: %41 gives 4 * 16 + 1 = 65, the letter A, while %4 at the end is
      // refused.
      if (i + 2 >= component.size()) return std::nullopt;
      const int hi = hexValue(component[i + 1]), lo = hexValue(component[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(component[i]);
    }
  }
  return out;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trimSpace(std::string_view utf8) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    size_t next = begin;
    if (!isSpace(decodeOne(utf8, next))) break;
    begin = next;
  }
  size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    size_t probe = start;
    const char32_t cp = decodeOne(utf8, probe);
    // Decoding must end exactly at the current end; otherwise the tail is a broken sequence and
    // stays.
    if (probe != end || !isSpace(cp)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

}  // namespace velkoran::base
