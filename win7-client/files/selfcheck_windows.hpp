// The file self-check as this PC runs it: the real guard, the temporary
// directory, and the record sealed in the active store.
#pragma once

#include <filesystem>
#include <string>

namespace velkoran::win {

// Starts the check for the store in the background (it runs only when this
// build has not passed there yet).
void startFileSelfCheck(const std::filesystem::path& accountRoot, std::string deviceId);

// The gate of every file command.
bool fileSelfCheckPassed(const std::filesystem::path& accountRoot);

}  // namespace velkoran::win
