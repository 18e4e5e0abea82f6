/*
 * Asks Win32 for facts about the process and the machine and returns them as UTF-8 or as a path.
 * The calls that fill a buffer differ in how they report its size, so each function sizes and
 * trims its own. The two crash-test hooks read their variable through the same environment lookup,
 * once per process.
 */
#include "win7-client/base/system_windows.hpp"

#include <windows.h>

#include <cstdio>

#include "win7-client/base/text.hpp"

namespace velkoran::base {

std::filesystem::path executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A return equal to the buffer size means the path was cut, so the buffer doubles: 260, 520
    // and so on up to 33280, the last size tried.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() > 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::string hostName() {
  DWORD size = 0;
  // The first call only reports the needed size, terminating NUL included; the second sets it to
  // the length without the NUL.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return utf16ToUtf8(reinterpret_cast<const char16_t*>(name.c_str()));
}

std::string windowsVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // The extended structure, whose size the call is told: it writes that many bytes.
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  static_assert(sizeof(OSVERSIONINFOEXW) == 284);
  if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    const auto get =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (get) get(reinterpret_cast<OSVERSIONINFOW*>(&info));
  }
  char out[48];
  std::snprintf(out, sizeof(out), "%d.%d.%d", static_cast<int>(info.dwMajorVersion),
                static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber));
  return out;
}

std::string environmentVariable(std::string_view name) {
  const std::wstring wide(name.begin(), name.end());
  std::wstring value(32767, L'\0');
  const DWORD n =
      GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
  // On a short buffer the call returns the size it needs, so a count that reaches the buffer's
  // size is no length.
  if (n == 0 || n >= value.size()) return {};
  value.resize(n);
  return utf16ToUtf8(std::u16string(value.begin(), value.end()));
}

void stopIfAsked(std::string_view step) {
  static const std::string wanted = environmentVariable("VELKORAN_STOP_AFTER");
  if (!wanted.empty() && wanted == step) TerminateProcess(GetCurrentProcess(), kStoppedExitCode);
}

void holdIfAsked(std::string_view step) {
  static const std::string wanted = environmentVariable("VELKORAN_HOLD_AT");
  if (!wanted.empty() && wanted == step) Sleep(INFINITE);
}

}  // namespace velkoran::base
