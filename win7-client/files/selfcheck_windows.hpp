// The file self-check as this PC runs it: the real guard, the temporary
// directory, and the record sealed in the active store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "security/core/error.hpp"

namespace velkoran::files {

// Runs the check for the store unless this build already passed there.
void runFileSelfCheck(const std::filesystem::path& accountRoot, std::string_view deviceId);
// The same in the background.
void startFileSelfCheck(const std::filesystem::path& accountRoot, std::string deviceId);

// The gate of every file command.
bool fileSelfCheckPassed(const std::filesystem::path& accountRoot);

}  // namespace velkoran::files
