// Geometry of the main window, as pure functions of the screen and client size.
#pragma once

namespace velkoran::layout {

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The window's first place: centred in the work area, at most 1020 × 740.
Rect initialWindow(const Rect& workArea);

}  // namespace velkoran::layout
