// Text for Win32 and the one message box of the program.
#pragma once

#include <string>
#include <string_view>

namespace velkoran::base {

inline constexpr std::string_view kBoxCaption = "VELKORAN Win7";

// UTF-16 copy of the text for a Win32 call; NUL characters are dropped so a
// text can never be cut short by one.
std::wstring w(std::string_view text);

// Information box with one OK button and no owner; returns when it is closed.
void box(std::string_view text);

// Shows the text and ends the process: for failures that leave nothing safe to do.
[[noreturn]] void fatal(std::string_view text);

}  // namespace velkoran::base
