#include "win7-client/relay/desktop_windows.hpp"

#include <windows.h>

#include <string>

#include "win7-client/base/shell_windows.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"

namespace velkoran::relay {

void WindowsDesktop::key(std::uint8_t virtualKey, bool up) {
  keybd_event(virtualKey, 0, up ? KEYEVENTF_KEYUP : 0, 0);
}

bool WindowsDesktop::lockWorkStation() {
  return LockWorkStation() != 0;
}

std::optional<std::filesystem::path> WindowsDesktop::systemDirectory() {
  std::wstring buffer(32768, L'\0');
  const UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  if (n < 1 || n > 32767) return std::nullopt;
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

std::string WindowsDesktop::environment(const std::string& name) {
  return base::environmentVariable(name);
}

bool WindowsDesktop::isRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool WindowsDesktop::shellOpen(const std::string& file) {
  return base::shellOpen(file).has_value();
}

}  // namespace velkoran::relay
