#include "win7-client/window/main_window_windows.hpp"

#include <commctrl.h>

#include <string>

#include "build_settings.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/layout.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/theme_windows.hpp"

namespace velkoran::window {
namespace {

HFONT makeFont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                     L"Segoe UI");
}

LRESULT onDestroy(HWND window) {
  Process& p = process();
  if (p.mainWindow == window) {
    p.mainWindow = nullptr;
    p.controls = {};
  }
  // Every background loop ends on the stop signal; the loop ends on WM_QUIT.
  p.stopSignal.close();
  PostQuitMessage(0);
  return 0;
}

// Snaps a client area below the minimum back to it, then lays out. Also runs
// for the WM_SIZE sent while the window is being created, before any control
// exists. A minimised window reports 0 × 0 and a maximised one has the size
// the screen gives it: neither is resized, and restoring brings the rule back.
LRESULT onSize(HWND window, WPARAM kind) {
  static bool growing = false;  // the WM_SIZE that our own SetWindowPos sends
  RECT client{};
  GetClientRect(window, &client);
  if (!growing && kind != SIZE_MINIMIZED && kind != SIZE_MAXIMIZED) {
    RECT outer{};
    GetWindowRect(window, &outer);
    const auto grown = grownWindow({client.right - client.left, client.bottom - client.top},
                                   {outer.right - outer.left, outer.bottom - outer.top});
    if (grown) {
      growing = true;
      SetWindowPos(window, nullptr, 0, 0, grown->width, grown->height,
                   SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
      growing = false;
    }
  }
  layoutWindow(window);
  return 0;
}

LRESULT onControlColour(WPARAM wParam, LPARAM lParam) {
  const auto c = controlOf(reinterpret_cast<HWND>(lParam));
  const bool white = c && whiteField(*c);
  return reinterpret_cast<LRESULT>(paintControl(reinterpret_cast<HDC>(wParam), white));
}

// Results of background work; an event of a session that has since ended or
// changed is dropped unread. A dropped file result still ends its command:
// the Files tab must not stay busy for ever.
LRESULT onWake() {
  Process& p = process();
  while (auto event = p.uiEvents->tryReceive()) {
    if (!event->device.empty() && event->device != p.client->session().deviceId) {
      if (std::holds_alternative<FileResult>(event->event)) endDroppedFileCommand();
      continue;
    }
    onEvent(*event);
  }
  return 0;
}

// Painting itself is the default; timing start-up from outside needs its end.
LRESULT onPaint(HWND window, WPARAM wParam, LPARAM lParam) {
  const LRESULT result = DefWindowProcW(window, WM_PAINT, wParam, lParam);
  if (process().exitAfterFirstPaint) PostMessageW(window, WM_CLOSE, 0, 0);
  return result;
}

// Every handler stays inside: nothing may unwind into the system's caller.
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
  switch (message) {
    case WM_CLOSE:
      requestClose(window);
      return 0;
    case WM_DESTROY:
      return onDestroy(window);
    case WM_SIZE:
      return onSize(window, wParam);
    case WM_PAINT:
      return onPaint(window, wParam, lParam);
    case WM_COMMAND:
      onCommand(window, wParam);
      return 0;
    case WM_DRAWITEM:
      drawButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam), process().activeTab,
                 static_cast<HFONT>(process().normalFont.get()));
      return TRUE;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      return onControlColour(wParam, lParam);
    case kWakeMessage:
      return onWake();
    case WM_TIMER:
      if (wParam == kRefreshTimer) updateTimer();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

bool registerMainWindowClass(HBRUSH background) {
  // The manifest asks for Common Controls 6 (cue banners); this loads it.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(WNDCLASSEXW);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kProgramIcon));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = background;
  wc.lpszClassName = kMainWindowClass;
  return RegisterClassExW(&wc) != 0;
}

HWND createMainWindow(std::string_view userName) {
  Process& p = process();
  p.normalFont.reset(makeFont(-17, FW_NORMAL));
  p.titleFont.reset(makeFont(-24, FW_SEMIBOLD));

  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const Rect place =
      initialWindow({work.left, work.top, work.right - work.left, work.bottom - work.top});
  const std::string title =
      "VELKORAN · Мирвеста Network · Windows7 · " + std::string(settings::kClientId);
  p.mainWindow = CreateWindowExW(0, kMainWindowClass, base::w(title).c_str(), WS_OVERLAPPEDWINDOW,
                                 place.left, place.top, place.width, place.height, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  if (p.mainWindow) createControls(userName);
  return p.mainWindow;
}

void runMessageLoop(HWND mainWindow) {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) return;
    // Only Tab goes to the dialog manager, so every other key reaches the
    // focused control unchanged.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB && IsDialogMessageW(mainWindow, &msg))
      continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace velkoran::window
