// The file self-check as this PC runs it: the real guard, the temporary
// directory, and the record sealed in the active store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "security/core/error.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::win {

// Runs the check for the store unless this build already passed there.
void runFileSelfCheck(const std::filesystem::path& accountRoot, std::string_view deviceId);
// The same in the background.
void startFileSelfCheck(const std::filesystem::path& accountRoot, std::string deviceId);

// The gate of every file command.
bool fileSelfCheckPassed(const std::filesystem::path& accountRoot);

// The one runner of file commands, a peer's or the Files tab's: the gate,
// then the engine on a fresh store, so a root removed or replaced meanwhile
// is refused at once.
Result<nlohmann::json> executeFile(core::Client& client, const std::filesystem::path& accountRoot,
                                   std::string_view action, std::string_view arguments,
                                   std::string_view commandId);

}  // namespace velkoran::win
