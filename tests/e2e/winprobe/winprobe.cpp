// Test helper run under Wine beside the client: starts it with its own
// profile variables and reports the windows and message boxes a person sees.
//   winprobe run NAME=VALUE... -- PROGRAM [ARGS...]   exit code of PROGRAM
//   winprobe windows                                  one JSON line per window
//   winprobe seal PATH TEXT                           writes TEXT sealed for this user
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::wstring windowText(HWND window) {
  wchar_t buffer[4096];
  const int n = GetWindowTextW(window, buffer, 4096);
  return std::wstring(buffer, n > 0 ? n : 0);
}

std::wstring className(HWND window) {
  wchar_t buffer[256];
  const int n = GetClassNameW(window, buffer, 256);
  return std::wstring(buffer, n > 0 ? n : 0);
}

BOOL CALLBACK collectStatic(HWND child, LPARAM param) {
  if (_wcsicmp(className(child).c_str(), L"Static") == 0) {
    const std::wstring text = windowText(child);
    if (!text.empty()) *reinterpret_cast<std::wstring*>(param) += text;
  }
  return TRUE;
}

BOOL CALLBACK printWindow(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  std::wstring body;
  EnumChildWindows(window, collectStatic, reinterpret_cast<LPARAM>(&body));
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  std::printf("{\"class\": %s, \"title\": %s, \"text\": %s, \"pid\": %lu}\n",
              jsonString(utf8(className(window))).c_str(),
              jsonString(utf8(windowText(window))).c_str(), jsonString(utf8(body)).c_str(),
              static_cast<unsigned long>(pid));
  return TRUE;
}

std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

int run(int argc, wchar_t** argv) {
  int i = 2;
  for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
    const std::wstring assignment = argv[i];
    const size_t eq = assignment.find(L'=');
    if (eq == std::wstring::npos) return 2;
    SetEnvironmentVariableW(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str());
  }
  if (i + 1 >= argc) return 2;
  std::wstring commandLine;
  for (int k = i + 1; k < argc; ++k) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += quote(argv[k]);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[i + 1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return 3;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int seal(const wchar_t* path, const wchar_t* text) {
  const std::string plain = utf8(text);
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return 3;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  const bool ok = file != INVALID_HANDLE_VALUE &&
                  WriteFile(file, out.pbData, out.cbData, &written, nullptr) &&
                  written == out.cbData;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  LocalFree(out.pbData);
  return ok ? 0 : 4;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"run") return run(argc, argv);
  if (argc == 2 && std::wstring(argv[1]) == L"windows") {
    EnumWindows(printWindow, 0);
    return 0;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"seal") return seal(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: winprobe run NAME=VALUE... -- PROGRAM [ARGS...] | windows | seal PATH TEXT\n");
  return 2;
}
