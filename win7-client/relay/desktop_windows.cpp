#include "win7-client/relay/desktop_windows.hpp"

#include <windows.h>

#include <string>

#include "win7-client/base/shell_windows.hpp"
#include "win7-client/base/text.hpp"

namespace velkoran::win {

wire::DesktopSystem windowsDesktop() {
  wire::DesktopSystem system;
  system.key = [](std::uint8_t code, bool up) {
    keybd_event(code, 0, up ? KEYEVENTF_KEYUP : 0, 0);
  };
  system.lockWorkStation = [] { return LockWorkStation() != 0; };
  system.systemDirectory = []() -> std::optional<std::filesystem::path> {
    std::wstring buffer(32768, L'\0');
    const UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n < 1 || n > 32767) return std::nullopt;
    buffer.resize(n);
    return std::filesystem::path(buffer);
  };
  system.environment = [](const std::string& name) {
    const std::wstring wide(name.begin(), name.end());  // the names asked for are ASCII
    std::wstring value(32767, L'\0');
    const DWORD n =
        GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 || n >= value.size()) return std::string();
    value.resize(n);
    return text::utf16ToUtf8(std::u16string(value.begin(), value.end()));
  };
  system.isRegularFile = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  };
  system.shellOpen = [](const std::string& file) { return shellOpen(file).has_value(); };
  return system;
}

}  // namespace velkoran::win
