// The main window's child controls: creation from the control table, the
// text helpers and the layout that places them.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win7-client/window/layout.hpp"

namespace velkoran::window {

// A child of the main window with the normal font; not checked.
HWND widget(std::wstring_view className, std::string_view text, DWORD style, int id);
void set(HWND window, std::string_view text);
// At most 300000 characters of the window's text.
std::string text(HWND window);

// Creates every control in table order with its set-up; the login box shows
// `userName`.
void createControls(std::string_view userName);

HWND control(Control c);
std::optional<Control> controlOf(HWND window);

void setChecked(Control c, bool checked);

// The position (from 1) chosen in a pop-up menu of these lines shown at the
// pointer, owned by the main window; 0 when nothing was chosen.
std::size_t chooseFromMenu(const std::vector<std::string>& lines);

// Places, shows and hides every control for the active tab and the client
// size of `window`; controls that do not exist yet are skipped.
void layoutWindow(HWND window);

}  // namespace velkoran::window
