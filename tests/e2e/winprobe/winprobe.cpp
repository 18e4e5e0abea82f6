// Test helper run under Wine beside the client: starts it with its own
// profile variables and reports the windows and message boxes a person sees.
//   winprobe run NAME=VALUE... -- PROGRAM [ARGS...]   exit code of PROGRAM
//   winprobe open NAME=VALUE... -- SHORTCUT           starts the shortcut's target as Explorer
//                                                     does; exit code of the program started
//   winprobe windows                                  one JSON line per window
//   winprobe seal PATH TEXT                           writes TEXT sealed for this user
//   winprobe unseal PATH                              prints the sealed record's text
//   winprobe unseal-all FOLDER                        every *.dpapi record below FOLDER: one
//                                                     JSON line each, its path, the exit code
//                                                     unseal would give and its text
//   winprobe record PATH TEXT                         appends TEXT and a line feed to PATH
//                                                     (a stand-in protocol handler's command)
//   winprobe controls                                 the main window, then one JSON line
//                                                     per child control in creation order
//                                                     (lists also with their lines and selection)
//   winprobe resize WIDTH HEIGHT                      gives the main window that outer size
//   winprobe resources PATH                           version strings, manifest and icon of PATH
//   winprobe shortcut PATH                            target, working folder and arguments
//                                                     of the shortcut PATH (JSON)
//   winprobe memory PID                               the process's memory counters (JSON)
//   winprobe figures PID                              its handles, GDI and USER objects, threads,
//                                                     visible windows and whether one hangs (JSON)
//   winprobe wait PID SECONDS                         exit 0 once the process has ended, 1 if
//                                                     it still runs after SECONDS
//   winprobe keys SECONDS                             every key event a low-level hook sees
//                                                     for that long (JSON lines)
//   winprobe serve                                    answers "windows" and "controls" asked
//                                                     one per line on standard input, each
//                                                     followed by a line of 0x1E and its exit code
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <psapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <winver.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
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

// Sets the VAR=VALUE arguments from argv[2] up to "--"; the index after it, or 0.
int setVariables(int argc, wchar_t** argv) {
  int i = 2;
  for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
    const std::wstring assignment = argv[i];
    const size_t eq = assignment.find(L'=');
    if (eq == std::wstring::npos) return 0;
    SetEnvironmentVariableW(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str());
  }
  return i + 1 < argc ? i + 1 : 0;
}

int waitForExit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

int run(int argc, wchar_t** argv) {
  const int program = setVariables(argc, argv);
  if (!program) return 2;
  std::wstring commandLine;
  for (int k = program; k < argc; ++k) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += quote(argv[k]);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[program], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return 3;
  }
  CloseHandle(pi.hThread);
  return waitForExit(pi.hProcess);
}

struct ShortcutFields {
  std::wstring target, folder, arguments;
};

// A shortcut's target, working folder and arguments, read through the shell's link object.
bool readShortcut(const wchar_t* path, ShortcutFields& fields) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return false;
  IPersistFile* file = nullptr;
  wchar_t target[MAX_PATH] = {}, folder[MAX_PATH] = {}, arguments[MAX_PATH] = {};
  const bool ok =
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(path, STGM_READ)) &&
      SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
      SUCCEEDED(link->GetWorkingDirectory(folder, MAX_PATH)) &&
      SUCCEEDED(link->GetArguments(arguments, MAX_PATH));
  if (file) file->Release();
  link->Release();
  fields = {target, folder, arguments};
  return ok;
}

int shortcut(const wchar_t* path) {
  ShortcutFields fields;
  if (!readShortcut(path, fields)) return 3;
  std::printf("{\"target\": %s, \"working_directory\": %s, \"arguments\": %s}\n",
              jsonString(utf8(fields.target)).c_str(), jsonString(utf8(fields.folder)).c_str(),
              jsonString(utf8(fields.arguments)).c_str());
  return 0;
}

// As a double click in Explorer does it: the shortcut's target starts in its
// working folder with its arguments. (Wine's ShellExecuteEx on a link gives
// no process handle to wait for under Xvfb.)
int runShortcut(int argc, wchar_t** argv) {
  const int item = setVariables(argc, argv);
  if (!item || item + 1 != argc) return 2;
  ShortcutFields fields;
  if (!readShortcut(argv[item], fields)) return 3;
  std::wstring commandLine = quote(fields.target);
  if (!fields.arguments.empty()) commandLine += L" " + fields.arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(fields.target.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, fields.folder.empty() ? nullptr : fields.folder.c_str(), &si, &pi)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return 3;
  }
  CloseHandle(pi.hThread);
  return waitForExit(pi.hProcess);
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

// The sealed record's text, or the exit code of why not (3 unreadable, 4 not ours).
int unsealFile(const std::wstring& path, std::string& text) {
  // Shared as the client shares its own reads; while the probe holds the
  // record, the client's replacement of it waits.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  std::string sealed(1 << 20, '\0');
  DWORD read = 0;
  const bool ok = ReadFile(file, sealed.data(), static_cast<DWORD>(sealed.size()), &read, nullptr);
  CloseHandle(file);
  if (!ok) return 3;
  DATA_BLOB in{read, reinterpret_cast<BYTE*>(sealed.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return 4;
  text.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return 0;
}

int unseal(const wchar_t* path) {
  std::string text;
  const int code = unsealFile(path, text);
  if (code == 0) std::fwrite(text.data(), 1, text.size(), stdout);
  return code;
}

// Every record below the folder: one Wine process for hundreds of them.
void unsealBelow(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      unsealBelow(path);
    } else if (name.size() > 6 && name.compare(name.size() - 6, 6, L".dpapi") == 0) {
      std::string text;
      const int code = unsealFile(path, text);
      std::printf("{\"path\": %s, \"code\": %d, \"text\": %s}\n", jsonString(utf8(path)).c_str(),
                  code, jsonString(text).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

int unsealAll(const wchar_t* folder) {
  if (GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) return 3;
  unsealBelow(folder);
  return 0;
}

int record(const wchar_t* path, const wchar_t* text) {
  const std::string line = utf8(text) + "\n";
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                  written == line.size();
  CloseHandle(file);
  return ok ? 0 : 4;
}

constexpr wchar_t kMainWindowClass[] = L"VelkoranWin7Native1";
constexpr UINT kAnswerTimeoutMs = 5000;

// A message to a window of another process; 0 when it does not answer.
LRESULT ask(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kAnswerTimeoutMs,
                           &result))
    return 0;
  return static_cast<LRESULT>(result);
}

// WM_GETTEXT, unlike GetWindowTextW, reads what the user typed into an edit.
std::wstring currentText(HWND window) {
  const LRESULT n = ask(window, WM_GETTEXTLENGTH);
  std::wstring buffer(static_cast<size_t>(n) + 1, L'\0');
  const LRESULT got =
      ask(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
  buffer.resize(static_cast<size_t>(got));
  return buffer;
}

// The lines of a list box or a combo box's list, as JSON, and its selected index.
struct ListState {
  std::string items = "[]";
  long selected = -1;
};

ListState listState(HWND window, const std::wstring& cls) {
  const bool list = _wcsicmp(cls.c_str(), L"ListBox") == 0;
  if (!list && _wcsicmp(cls.c_str(), L"ComboBox") != 0) return {};
  const UINT count = list ? LB_GETCOUNT : CB_GETCOUNT;
  const UINT length = list ? LB_GETTEXTLEN : CB_GETLBTEXTLEN;
  const UINT get = list ? LB_GETTEXT : CB_GETLBTEXT;
  ListState state;
  state.items = "[";
  const LRESULT n = ask(window, count);
  for (LRESULT i = 0; i < n; ++i) {
    std::wstring line(static_cast<size_t>(ask(window, length, i)) + 1, L'\0');
    const LRESULT got = ask(window, get, i, reinterpret_cast<LPARAM>(line.data()));
    line.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (i) state.items += ", ";
    state.items += jsonString(utf8(line));
  }
  state.items += "]";
  state.selected = static_cast<long>(ask(window, list ? LB_GETCURSEL : CB_GETCURSEL));
  return state;
}

HWND focusOf(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

int controls() {
  const HWND main = FindWindowW(kMainWindowClass, nullptr);
  if (!main) return 3;
  RECT client{}, outer{}, work{};
  GetClientRect(main, &client);
  GetWindowRect(main, &outer);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const HWND focus = focusOf(main);
  std::printf(
      "{\"main\": true, \"client\": [%ld, %ld], \"window\": [%ld, %ld, %ld, %ld], "
      "\"work\": [%ld, %ld, %ld, %ld], \"focus_is_main\": %s}\n",
      client.right, client.bottom, outer.left, outer.top, outer.right, outer.bottom, work.left,
      work.top, work.right, work.bottom, focus == main ? "true" : "false");
  int index = 0;
  for (HWND child = GetWindow(main, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT screen{};
    GetWindowRect(child, &screen);
    POINT origin{screen.left, screen.top};
    ScreenToClient(main, &origin);
    const std::wstring cls = className(child);
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    const bool edit = _wcsicmp(cls.c_str(), L"Edit") == 0;
    const bool checkBox = _wcsicmp(cls.c_str(), L"Button") == 0 && (style & 0xF) == BS_AUTOCHECKBOX;
    const LRESULT margins = edit ? ask(child, EM_GETMARGINS) : 0;
    const ListState list = listState(child, cls);
    std::printf(
        "{\"index\": %d, \"id\": %d, \"class\": %s, \"text\": %s, \"visible\": %s, "
        "\"enabled\": %s, \"rect\": [%ld, %ld, %ld, %ld], \"screen\": [%ld, %ld, %ld, %ld], "
        "\"style\": %lu, \"focus\": %s, \"checked\": %s, \"limit\": %ld, "
        "\"margins\": [%d, %d], \"items\": %s, \"selected\": %ld}\n",
        index++, GetDlgCtrlID(child), jsonString(utf8(cls)).c_str(),
        jsonString(utf8(currentText(child))).c_str(), IsWindowVisible(child) ? "true" : "false",
        IsWindowEnabled(child) ? "true" : "false", origin.x, origin.y, screen.right - screen.left,
        screen.bottom - screen.top, screen.left, screen.top, screen.right, screen.bottom,
        static_cast<unsigned long>(style), child == focus ? "true" : "false",
        checkBox && ask(child, BM_GETCHECK) == BST_CHECKED ? "true" : "false",
        edit ? static_cast<long>(ask(child, EM_GETLIMITTEXT)) : 0L, LOWORD(margins),
        HIWORD(margins), list.items.c_str(), list.selected);
  }
  return 0;
}

int resize(const wchar_t* width, const wchar_t* height) {
  const HWND main = FindWindowW(kMainWindowClass, nullptr);
  if (!main) return 3;
  return SetWindowPos(main, nullptr, 0, 0, _wtoi(width), _wtoi(height),
                      SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE)
             ? 0
             : 4;
}

std::wstring versionString(const std::vector<BYTE>& data, const wchar_t* name) {
  struct Translation {
    WORD language, codePage;
  };
  Translation* t = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&t),
                      &size) ||
      size < sizeof *t)
    return {};
  wchar_t path[128];
  std::swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", t->language, t->codePage, name);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(data.data(), path, reinterpret_cast<void**>(&value), &size)) return {};
  return std::wstring(value, size ? size - 1 : 0);
}

int resources(const wchar_t* path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<BYTE> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (!size || !GetFileVersionInfoW(path, 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize))
    return 3;
  std::string manifest;
  const HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (const HRSRC found =
          module ? FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST) : nullptr) {
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    manifest.assign(bytes, SizeofResource(module, found));
  }
  // The program's icon group: how many images (sizes) it offers.
  unsigned iconImages = 0;
  if (const HRSRC group =
          module ? FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON) : nullptr) {
    const auto* header = static_cast<const WORD*>(LockResource(LoadResource(module, group)));
    if (header && SizeofResource(module, group) >= 6) iconImages = header[2];
  }
  if (module) FreeLibrary(module);
  std::printf("{\"file_version\": [%u, %u, %u, %u], \"product_version\": [%u, %u, %u, %u], ",
              HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
              HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
              HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
              HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
  // What Explorer's Details tab shows.
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                              L"OriginalFilename", L"ProductName", L"ProductVersion"})
    std::printf("\"%s\": %s, ", utf8(name).c_str(), jsonString(utf8(versionString(data, name))).c_str());
  std::printf("\"manifest\": %s, \"icon_images\": %u}\n", jsonString(manifest).c_str(),
              iconImages);
  return 0;
}

// Every key event the system sees, as a low-level hook gets it: one JSON
// line each, for `seconds`, after a line saying the hook is in place.
LRESULT CALLBACK recordKey(int code, WPARAM message, LPARAM info) {
  if (code == HC_ACTION) {
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(info);
    std::printf("{\"vk\": %lu, \"up\": %s}\n", static_cast<unsigned long>(key->vkCode),
                message == WM_KEYUP || message == WM_SYSKEYUP ? "true" : "false");
    std::fflush(stdout);
  }
  return CallNextHookEx(nullptr, code, message, info);
}

int keys(const wchar_t* seconds) {
  const HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, recordKey, GetModuleHandleW(nullptr), 0);
  if (!hook) return 3;
  std::printf("{\"ready\": true}\n");
  std::fflush(stdout);
  SetTimer(nullptr, 0, static_cast<UINT>(_wtoi(seconds)) * 1000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER) DispatchMessageW(&msg);
  UnhookWindowsHookEx(hook);
  return 0;
}

int memory(const wchar_t* pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                     static_cast<DWORD>(_wtoi(pid)));
  if (!process) return 3;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  const bool read = GetProcessMemoryInfo(
      process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
  CloseHandle(process);
  if (!read) return 4;
  std::printf(
      "{\"private\": %llu, \"working_set\": %llu, \"peak_working_set\": %llu, "
      "\"pagefile\": %llu}\n",
      static_cast<unsigned long long>(counters.PrivateUsage),
      static_cast<unsigned long long>(counters.WorkingSetSize),
      static_cast<unsigned long long>(counters.PeakWorkingSetSize),
      static_cast<unsigned long long>(counters.PagefileUsage));
  return 0;
}

struct WindowCount {
  DWORD pid;
  long windows;  // every window of the process, hidden and child ones too
  int visible;
  bool hung;
};

BOOL CALLBACK countChild(HWND, LPARAM param) {
  ++reinterpret_cast<WindowCount*>(param)->windows;
  return TRUE;
}

BOOL CALLBACK countWindow(HWND window, LPARAM param) {
  auto& count = *reinterpret_cast<WindowCount*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != count.pid) return TRUE;
  ++count.windows;
  EnumChildWindows(window, countChild, param);
  if (!IsWindowVisible(window)) return TRUE;
  ++count.visible;
  if (IsHungAppWindow(window)) count.hung = true;
  return TRUE;
}

WindowCount windowsOf(DWORD pid) {
  WindowCount count{pid, 0, 0, false};
  EnumWindows(countWindow, reinterpret_cast<LPARAM>(&count));
  for (HWND message = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); message;
       message = FindWindowExW(HWND_MESSAGE, message, nullptr, nullptr))
    countWindow(message, reinterpret_cast<LPARAM>(&count));
  return count;
}

int threadCount(DWORD pid) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == pid) ++count;
  CloseHandle(snapshot);
  return count;
}

template <typename Function>
Function ntdll(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

// Wine's GetProcessHandleCount answers 0; the system's list of handles
// (SystemHandleInformation) holds them there as on Windows.
long listedHandles(DWORD pid) {
  struct Entry {
    ULONG ownerPid;  // a USHORT and the creator's trace index on Windows
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
  };
  struct List {
    ULONG count;
    Entry entries[1];
  };
  const auto query = ntdll<LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG)>("NtQuerySystemInformation");
  if (!query) return -1;
  std::vector<unsigned char> buffer(1 << 20);
  for (int attempt = 0; attempt < 8; ++attempt, buffer.resize(buffer.size() * 2)) {
    if (query(16, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr) != 0) continue;
    const auto* list = reinterpret_cast<const List*>(buffer.data());
    long count = 0;
    for (ULONG i = 0; i < list->count; ++i)
      if ((list->entries[i].ownerPid & 0xffff) == (pid & 0xffff)) ++count;
    return count;
  }
  return -1;
}

// GetGuiResources is a stub in Wine. The GDI handle table the process's PEB
// points to is read instead: on Windows one table of every process's objects,
// under Wine the process's own, whose entries name no process.
long tableGdiObjects(HANDLE process, DWORD pid) {
  struct Entry {
    void* kernel;
    USHORT pid;
    USHORT count;
    USHORT upper;
    USHORT type;
    void* user;
  };
  struct BasicInformation {
    LONG exitStatus;
    const unsigned char* peb;
    ULONG_PTR rest[4];
  } basic{};
  const auto query = ntdll<LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG)>(
      "NtQueryInformationProcess");
  if (!query || query(process, 0, &basic, sizeof basic, nullptr) != 0) return -1;
  const Entry* address = nullptr;
  constexpr std::size_t kGdiTableOffset = 0xF8;  // PEB.GdiSharedHandleTable on x64
  if (!ReadProcessMemory(process, basic.peb + kGdiTableOffset, &address, sizeof address, nullptr) ||
      !address)
    return -1;
  std::vector<Entry> table(0x10000);
  if (!ReadProcessMemory(process, address, table.data(), table.size() * sizeof(Entry), nullptr))
    return -1;
  long count = 0;
  for (const Entry& entry : table)
    if (entry.type != 0 && (entry.pid == 0 || entry.pid == (pid & 0xffff))) ++count;
  return count;
}

// What a leak shows first: handles, GDI objects, windows (the USER objects a
// leak is made of), threads; and whether a visible window of it hangs.
int figures(const wchar_t* pidText) {
  const DWORD pid = static_cast<DWORD>(_wtoi(pidText));
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return 3;
  DWORD handles = 0;
  if (!GetProcessHandleCount(process, &handles)) handles = 0;
  long gdi = GetGuiResources(process, GR_GDIOBJECTS);
  long user = GetGuiResources(process, GR_USEROBJECTS);
  if (gdi == 0) gdi = tableGdiObjects(process, pid);
  CloseHandle(process);
  const long listed = handles ? static_cast<long>(handles) : listedHandles(pid);
  const WindowCount windows = windowsOf(pid);
  if (user == 0) user = windows.windows;
  std::printf(
      "{\"handles\": %ld, \"gdi\": %ld, \"user\": %ld, \"threads\": %d, \"windows\": %d, "
      "\"hung\": %s}\n",
      listed, gdi, user, threadCount(pid), windows.visible, windows.hung ? "true" : "false");
  return 0;
}

// Exit 0 once the process has ended (or never was), 1 while it still runs.
int waitProcess(const wchar_t* pid, const wchar_t* seconds) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(pid)));
  if (!process) return 0;
  const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(_wtoi(seconds)) * 1000);
  CloseHandle(process);
  return waited == WAIT_OBJECT_0 ? 0 : 1;
}

int printWindows() {
  EnumWindows(printWindow, 0);
  return 0;
}

// Tests poll the windows and controls several times a second; a Wine process
// started for each question costs more CPU than the program under test.
int serve() {
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    const std::string question = std::string(line).substr(0, std::strcspn(line, "\r\n"));
    int code = 2;
    if (question == "windows") code = printWindows();
    if (question == "controls") code = controls();
    std::printf("\x1e%d\n", code);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"run") return run(argc, argv);
  if (argc >= 2 && std::wstring(argv[1]) == L"open") return runShortcut(argc, argv);
  if (argc == 2 && std::wstring(argv[1]) == L"windows") return printWindows();
  if (argc == 2 && std::wstring(argv[1]) == L"serve") return serve();
  if (argc == 4 && std::wstring(argv[1]) == L"seal") return seal(argv[2], argv[3]);
  if (argc == 3 && std::wstring(argv[1]) == L"unseal") return unseal(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"unseal-all") return unsealAll(argv[2]);
  if (argc == 4 && std::wstring(argv[1]) == L"record") return record(argv[2], argv[3]);
  if (argc == 2 && std::wstring(argv[1]) == L"controls") return controls();
  if (argc == 4 && std::wstring(argv[1]) == L"resize") return resize(argv[2], argv[3]);
  if (argc == 3 && std::wstring(argv[1]) == L"resources") return resources(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"shortcut") return shortcut(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"memory") return memory(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"figures") return figures(argv[2]);
  if (argc == 4 && std::wstring(argv[1]) == L"wait") return waitProcess(argv[2], argv[3]);
  if (argc == 3 && std::wstring(argv[1]) == L"keys") return keys(argv[2]);
  std::fprintf(stderr,
               "usage: winprobe run NAME=VALUE... -- PROGRAM [ARGS...] | windows | seal PATH TEXT |"
               " unseal PATH | record PATH TEXT | controls | resize WIDTH HEIGHT | resources PATH |"
               " memory PID | keys SECONDS | serve\n");
  return 2;
}
