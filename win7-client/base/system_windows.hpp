// Facts about the running system and program, each empty when Windows
// cannot tell.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkoran::base {

std::filesystem::path executablePath();
std::string hostName();
// "major.minor.build" of the running Windows, from the kernel rather than
// the compatibility-shimmed GetVersionEx.
std::string windowsVersion();
// The variable's value in UTF-8; the name is ASCII.
std::string environmentVariable(std::string_view name);

// The exit code of a process ended at a crash test's step.
inline constexpr unsigned kStoppedExitCode = 75;

// Crash tests name a step in VELKORAN_STOP_AFTER; the process ends right
// there, as a killed process or a power cut would end it. Callers reach it
// only in builds with crash stops.
void stopIfAsked(std::string_view step);

// Crash tests name a step in VELKORAN_HOLD_AT; the calling thread stops
// there for good, as a hung program would. Also only in such builds.
void holdIfAsked(std::string_view step);

}  // namespace velkoran::base
