#pragma once

#include <windows.h>

#include "win7-client/window/theme.hpp"

namespace velkoran::window {

inline constexpr COLORREF colorRef(Colour c) {
  return RGB(c.r, c.g, c.b);
}

// The two solid brushes, created once before the window class and kept for
// the life of the process (we never delete them).
struct ThemeBrushes {
  HBRUSH background = nullptr;
  HBRUSH white = nullptr;
};

const ThemeBrushes& themeBrushes();

// WM_CTLCOLOREDIT and WM_CTLCOLORSTATIC: sets the text colours on the control's
// device context and returns the brush for its background.
HBRUSH paintControl(HDC dc, bool whiteField);

// WM_DRAWITEM of an owner-drawn button; `font` is the normal font.
void drawButton(const DRAWITEMSTRUCT* item, int activeTab, HFONT font);

}  // namespace velkoran::window
