// UTF-8 text helpers shared by the whole program. Every conversion to UTF-16
// for Win32 goes through utf8ToUtf16 and back through utf16ToUtf8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkoran::base {

// Invalid UTF-8 becomes U+FFFD, an unpaired surrogate in UTF-16 likewise.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& path);

// Simple (one code point to one code point) lower-case mapping for the
// scripts in use by people who sign in here: Latin, Greek, Cyrillic,
// Armenian. The table is ours, not the system's, so that keys derived from
// lower-cased names never change with a Windows version.
std::string toLower(std::string_view utf8);

// Characters (code points) of valid UTF-8: its bytes that start one.
std::size_t codePointCount(std::string_view utf8);

// A URL query component as browsers and form decoders read it: "+" is a
// space, %XX a byte; absent for a malformed escape.
std::optional<std::string> unescapeQuery(std::string_view component);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view utf8);

// Equality under simple case folding (for the scripts toLower covers).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace velkoran::base
