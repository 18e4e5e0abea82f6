#pragma once

#include <windows.h>

#include <string_view>

namespace velkoran::window {

inline constexpr wchar_t kMainWindowClass[] = L"VelkoranWin7Native1";
// The icon resource of the program (see the resource script).
inline constexpr int kProgramIcon = 1;
inline constexpr UINT_PTR kRefreshTimer = 1;
// Posted after an event was put on the queue for the window.
inline constexpr UINT kWakeMessage = WM_APP + 1;
inline constexpr UINT kRefreshPeriodMs = 2000;

bool registerMainWindowClass(HBRUSH background);

// The fonts, the one top-level window centred in the work area, and every
// control (the login box showing `userName`); null when the window cannot
// be created.
HWND createMainWindow(std::string_view userName);

// Runs until WM_QUIT; Tab key-downs alone go through the dialog manager.
void runMessageLoop(HWND mainWindow);

}  // namespace velkoran::window
