/*
 * Registers the window class, creates the main window and pumps messages until the thread is told
 * to quit. The class comes first, since CreateWindowExW finds windowProc through its name. Closing
 * runs from WM_CLOSE through DestroyWindow to onDestroy, which closes the shared stop signal and
 * posts the WM_QUIT that ends runMessageLoop.
 */
#include "win7-client/platform_window_windows.hpp"

#include <string>

#include "win7-client/layout.hpp"
#include "win7-client/platform_ui_windows.hpp"
#include "win7-client/platform_windows.hpp"
#include "build_settings.hpp"

namespace velkoran::win {
namespace {

LRESULT onDestroy(HWND window) {
  Process& p = process();
  if (p.mainWindow == window) p.mainWindow = nullptr;
  // Every background loop ends on the stop signal; the loop ends on WM_QUIT.
  p.stopSignal.close();
  PostQuitMessage(0);
  return 0;
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      return onDestroy(window);
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

bool registerMainWindowClass(HBRUSH background) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(WNDCLASSEXW);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = background;
  wc.lpszClassName = kMainWindowClass;
  return RegisterClassExW(&wc) != 0;
}

HWND createMainWindow() {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // The work area comes as edges but initialWindow takes a size: with a 60-pixel taskbar on the
  // left, edges 60, 0, 1920, 1080 pass as 60, 0, 1860, 1080.
  const layout::Rect place = layout::initialWindow(
      {work.left, work.top, work.right - work.left, work.bottom - work.top});
  const std::string title =
      "VELKORAN · Мирвеста Network · Windows7 · " + std::string(settings::kClientId);
  return CreateWindowExW(0, kMainWindowClass, w(title).c_str(), WS_OVERLAPPEDWINDOW, place.left,
                         place.top, place.width, place.height, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

void runMessageLoop(HWND mainWindow) {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW returns -1 on an error, which is non-zero, so a plain truth test would go on to
    // dispatch a message that was not retrieved.
    if (got == 0 || got == -1) return;
    // Only Tab goes to the dialog manager, so every other key reaches the
    // focused control unchanged.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB && IsDialogMessageW(mainWindow, &msg))
      continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace velkoran::win
