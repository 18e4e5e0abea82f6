#pragma once

#include <windows.h>

namespace velkoran::win {

inline constexpr COLORREF kBackgroundColour = RGB(242, 248, 247);
inline constexpr COLORREF kWhiteColour = RGB(255, 255, 255);

// The two solid brushes, created once before the window class and kept for
// the life of the process.
struct ThemeBrushes {
  HBRUSH background = nullptr;
  HBRUSH white = nullptr;
};

const ThemeBrushes& themeBrushes();

}  // namespace velkoran::win
