/*
 * Turns UTF-8 into wide strings for Win32 and shows them in message boxes, if asked ending the
 * process with code 1.
 */
#include "win7-client/base/ui_windows.hpp"

#include <windows.h>

#include "win7-client/base/text.hpp"

namespace velkoran::base {

std::wstring w(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\0') clean.push_back(c);
  const std::u16string wide = utf8ToUtf16(clean);
  // Copies unit by unit, as wchar_t has 16 bits on Windows.
  return std::wstring(wide.begin(), wide.end());
}

void box(std::string_view text) {
  MessageBoxW(nullptr, w(text).c_str(), w(kBoxCaption).c_str(), MB_ICONINFORMATION);
}

void fatal(std::string_view text) {
  box(text);
  ExitProcess(1);
}

}  // namespace velkoran::base
