#include "win7-client/base/shell_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>

#include "win7-client/base/com_windows.hpp"
#include "win7-client/base/ui_windows.hpp"

namespace velkoran::base {

Status shellOpen(const std::string& target) {
  // The shell may hand the address to a COM handler; its documentation asks
  // callers to initialise COM on the calling thread first.
  std::intptr_t code = 0;
  {
    const ComApartment com;
    // The result is an HINSTANCE only for compatibility; it holds a code.
    code = reinterpret_cast<std::intptr_t>(
        ShellExecuteW(nullptr, L"open", w(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  }
  if (code > 32) return {};
  return fail("ShellExecuteW returned " + std::to_string(code));
}

}  // namespace velkoran::base
