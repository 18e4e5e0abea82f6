// The download's share on the window's taskbar button, as Windows 7 programs
// show it. Where the shell has no such button (Wine) nothing is shown and
// nothing fails.
#pragma once

#include <windows.h>

namespace velkoran::window {

void showTaskbarProgress(HWND window, int percent);
void clearTaskbarProgress(HWND window);

}  // namespace velkoran::window
