// Facts about the running system and program, each empty when Windows
// cannot tell.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkoran::win {

std::filesystem::path executablePath();
std::string hostName();
// "major.minor.build" of the running Windows, from the kernel rather than
// the compatibility-shimmed GetVersionEx.
std::string windowsVersion();
// The variable's value in UTF-8; the name is ASCII.
std::string environmentVariable(std::string_view name);

}  // namespace velkoran::win
