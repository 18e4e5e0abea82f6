// The window's palette and the colour decisions of its owner-drawn buttons and
// input fields; the drawing itself is in theme_windows.
#pragma once

#include <cstdint>

#include "win7-client/window/layout.hpp"

namespace velkoran::window {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

inline constexpr Colour kBackground{242, 248, 247};
inline constexpr Colour kWhite{255, 255, 255};
inline constexpr Colour kText{24, 61, 59};  // also the text of inactive tabs
inline constexpr Colour kButtonFace{0, 123, 115};
inline constexpr Colour kDisabledFace{152, 170, 167};
inline constexpr Colour kInactiveTabFace{215, 233, 229};
inline constexpr Colour kPressedFace{22, 91, 86};

struct ButtonLook {
  Colour face, text;
  bool operator==(const ButtonLook&) const = default;
};

// The look of the owner-drawn button with this id. Pressed wins over
// everything; an inactive tab looks the same enabled or disabled.
ButtonLook buttonLook(int id, int activeTab, bool disabled, bool pressed);

// Input fields drawn on white; every other edit, static text and check box
// shows the window background.
bool whiteField(Control control);

}  // namespace velkoran::window
