/*
 * Creates the main window's child controls from the control table, moves text in and out of them
 * and lays them out. The handles live in the process record, indexed by the Control value, so
 * creation fills that array and the lookups, check marks and layout read it. Text is UTF-8 in the
 * program and is converted at each call to Windows. Controls are created with a placeholder size,
 * and layoutWindow must run afterwards to give them their real place.
 */
#include "win7-client/window/controls_windows.hpp"

#include <commctrl.h>

#include <algorithm>

#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/window/process_windows.hpp"

namespace velkoran::window {
namespace {

constexpr int kMaxTextChars = 300000;
constexpr int kEditMargin = 12;

HFONT fontOf(const ControlSpec& s) {
  const Process& p = process();
  return static_cast<HFONT>(((s.setup & kTitleFont) ? p.titleFont : p.normalFont).get());
}

}  // namespace

HWND widget(std::wstring_view className, std::string_view text, DWORD style, int id) {
  const Process& p = process();
  // The position is 0,0 and the size 1 by 1 until the layout runs. For a child window the menu
  // argument carries the control's id.
  const HWND h = CreateWindowExW(
      0, std::wstring(className).c_str(), base::w(text).c_str(), style | WS_CHILD | WS_VISIBLE, 0,
      0, 1, 1, p.mainWindow, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(p.normalFont.get()), TRUE);
  return h;
}

void set(HWND window, std::string_view text) {
  SetWindowTextW(window, base::w(text).c_str());
}

std::string text(HWND window) {
  const int n = std::min(GetWindowTextLengthW(window), kMaxTextChars);
  // One place is added for the closing zero, which GetWindowTextW counts in the buffer size but
  // not in its result: for n = 5 the buffer has 6 places and at most 5 characters come back. A
  // failed read gives 0 and so an empty string.
  std::wstring buffer(static_cast<size_t>(std::max(n, 0)) + 1, L'\0');
  const int got = GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
  buffer.resize(static_cast<size_t>(std::max(got, 0)));
  if (const size_t nul = buffer.find(L'\0'); nul != std::wstring::npos) buffer.resize(nul);
  return base::utf16ToUtf8(std::u16string(buffer.begin(), buffer.end()));
}

void createControls(std::string_view userName) {
  Process& p = process();
  for (const ControlSpec& s : controls()) {
    const bool login = s.control == Control::kLogin;
    const std::wstring className = base::w(s.className);
    const HWND h = widget(className, login ? userName : std::string_view(s.text), s.style, s.id);
    p.controls[static_cast<int>(s.control)] = h;
    // A textLimit of 0 sends nothing and leaves the control's own limit in force.
    if (s.textLimit) SendMessageW(h, EM_LIMITTEXT, static_cast<WPARAM>(s.textLimit), 0);
    if (!s.cueBanner.empty()) {
      const std::wstring cue = base::w(s.cueBanner);
      SendMessageW(h, EM_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(cue.c_str()));
    }
    // This has to follow widget, which has already given the control the normal font.
    if (s.setup & kTitleFont)
      SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(fontOf(s)), TRUE);
    if (s.setup & kMargins)
      SendMessageW(h, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                   MAKELPARAM(kEditMargin, kEditMargin));
    if (s.setup & kDisabled) EnableWindow(h, FALSE);
  }
}

HWND control(Control c) {
  return process().controls[static_cast<int>(c)];
}

// Null is turned away first: a control not yet created has a null slot and would otherwise match.
std::optional<Control> controlOf(HWND window) {
  if (!window) return std::nullopt;
  const auto& all = process().controls;
  for (int i = 0; i < kControlCount; ++i)
    if (all[i] == window) return static_cast<Control>(i);
  return std::nullopt;
}

void setChecked(Control c, bool checked) {
  SendMessageW(control(c), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void layoutWindow(HWND window) {
  const Process& p = process();
  RECT client{};
  GetClientRect(window, &client);
  const auto placed = place({client.right - client.left, client.bottom - client.top}, p.activeTab,
                            p.view.uncertain);
  const Headings h = headings(p.activeTab);
  if (const HWND heading = control(Control::kHeading)) set(heading, h.heading);
  if (const HWND sub = control(Control::kSubheading)) set(sub, h.subheading);
  for (int i = 0; i < kControlCount; ++i) {
    const HWND c = p.controls[i];
    if (!c) continue;  // the first WM_SIZE comes before any control exists
    const Rect& r = placed[i].rect;
    MoveWindow(c, r.left, r.top, r.width, r.height, TRUE);
    ShowWindow(c, placed[i].visible ? SW_SHOW : SW_HIDE);
  }
  InvalidateRect(window, nullptr, TRUE);
}

std::size_t chooseFromMenu(const std::vector<std::string>& lines) {
  const HMENU menu = CreatePopupMenu();
  if (!menu) return 0;
  // Ids start at 1 because TrackPopupMenu with TPM_RETURNCMD returns 0 when the menu is dismissed.
  // Three lines get the ids 1 to 3, and a choice of 2 means lines[1].
  for (std::size_t i = 0; i < lines.size(); ++i)
    AppendMenuW(menu, MF_STRING, i + 1, base::w(lines[i]).c_str());
  POINT at{};
  GetCursorPos(&at);
  const auto chosen = static_cast<std::size_t>(
      TrackPopupMenu(menu, TPM_RETURNCMD, at.x, at.y, 0, process().mainWindow, nullptr));
  DestroyMenu(menu);
  return chosen <= lines.size() ? chosen : 0;
}

}  // namespace velkoran::window
