// A stand-in for Windows PowerShell, copied into the test prefix as
// C:\windows\system32\WindowsPowerShell\v1.0\powershell.exe. It accepts only
// the client's shortcut invocation, exactly, and then does what that command
// does: the desktop shortcut through the shell's link object. Exit 0 on
// success; otherwise 2 with the reason on stderr.
//
// The command text is written out here on its own rather than taken from the
// client, so that a change to the client's text fails the tests.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

namespace {

constexpr const wchar_t* kExpected[] = {
    L"-NoProfile",
    L"-NonInteractive",
    L"-Command",
    L"$ErrorActionPreference='Stop';$s=New-Object -ComObject WScript.Shell;$l=$s.CreateShortcut("
    L"(Join-Path ([Environment]::GetFolderPath('Desktop')) 'VELKORAN Win7.lnk'));"
    L"$l.TargetPath=$env:VELKORAN_INSTALL_TARGET;$l.WorkingDirectory=$env:VELKORAN_PROFILE_ROOT;"
    L"$l.Save()",
};

int refuse(const std::wstring& why) {
  std::fwprintf(stderr, L"fake powershell: %ls\n", why.c_str());
  return 2;
}

// "C:\..." or "\\server\share\...": never a relative or drive-relative path.
bool absolutePath(const std::wstring& path) {
  const bool drive = path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
  return drive || path.starts_with(L"\\\\");
}

std::wstring variable(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

}  // namespace

int wmain() {
  // The arguments exactly as Windows splits the command line.
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return refuse(L"command line unreadable");
  constexpr int kWant = static_cast<int>(std::size(kExpected));
  if (count != kWant + 1) return refuse(L"expected 4 arguments, got " + std::to_wstring(count - 1));
  for (int i = 0; i < kWant; ++i)
    if (std::wstring(argv[i + 1]) != kExpected[i])
      return refuse(L"argument " + std::to_wstring(i + 1) + L" differs: " + argv[i + 1]);
  LocalFree(argv);

  const std::wstring target = variable(L"VELKORAN_INSTALL_TARGET");
  const std::wstring profile = variable(L"VELKORAN_PROFILE_ROOT");
  if (!absolutePath(target)) return refuse(L"VELKORAN_INSTALL_TARGET not absolute: " + target);
  if (!absolutePath(profile)) return refuse(L"VELKORAN_PROFILE_ROOT not absolute: " + profile);

  wchar_t desktop[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop)))
    return refuse(L"no desktop folder");
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return refuse(L"COM unavailable");
  int result = 0;
  {
    Released<IShellLinkW> link;
    Released<IPersistFile> file;
    const std::wstring path = std::wstring(desktop) + L"\\VELKORAN Win7.lnk";
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p))) ||
        FAILED(link.p->SetPath(target.c_str())) ||
        FAILED(link.p->SetWorkingDirectory(profile.c_str())) ||
        FAILED(link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p))) ||
        FAILED(file.p->Save(path.c_str(), TRUE)))
      result = refuse(L"shortcut not saved: " + path);
  }
  CoUninitialize();
  return result;
}
