#pragma once

#include <windows.h>

namespace velkoran::win {

inline constexpr wchar_t kMainWindowClass[] = L"VelkoranWin7Native1";
inline constexpr UINT_PTR kRefreshTimer = 1;
inline constexpr UINT kRefreshPeriodMs = 2000;

bool registerMainWindowClass(HBRUSH background);

// The one top-level window, centred in the work area; null on failure.
HWND createMainWindow();

// Runs until WM_QUIT; Tab key-downs alone go through the dialog manager.
void runMessageLoop(HWND mainWindow);

}  // namespace velkoran::win
