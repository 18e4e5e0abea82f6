// Facts about the running system and program, each empty when Windows
// cannot tell.
#pragma once

#include <filesystem>
#include <string>

namespace velkoran::win {

std::filesystem::path executablePath();
std::string hostName();
// "major.minor.build" of the running Windows, from the kernel rather than
// the compatibility-shimmed GetVersionEx.
std::string windowsVersion();

}  // namespace velkoran::win
