// The action journal's records on disk: one protected record per action id
// in "youtube-actions/<device id>/" of an account store, for every kind of
// action (YouTube, desktop and file commands, local file operations).
// Implemented in action_journal_windows.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "security/core/error.hpp"

namespace velkoran::journal {

namespace message {
inline constexpr std::string_view kBadJournalName = "action journal name refused";
}  // namespace message

// The device's journal directory in the store.
std::filesystem::path journalDir(const std::filesystem::path& store, std::string_view deviceId);

// The record of one action. Device and action ids become file names, so
// anything but an identifier (1 to 100 of A-Z, a-z, 0-9, "_", "-") is refused.
Result<std::filesystem::path> youtubeActionPath(const std::filesystem::path& store,
                                                std::string_view deviceId,
                                                std::string_view actionId);

// A missing record fails with ErrorKind::kNotFound; any other failure,
// including a record that is not a table, means it cannot be read.
Result<nlohmann::json> loadYouTubeAction(const std::filesystem::path& store,
                                         std::string_view deviceId, std::string_view actionId);

// Written atomically as canonical text, creating the directories.
Status saveYouTubeAction(const std::filesystem::path& store, std::string_view deviceId,
                         std::string_view actionId, const nlohmann::json& record);

// Whether the device's journal may hold an action of unknown outcome: a
// record in any state but "completed" or "failed", a record that cannot be
// read, a subdirectory, a file of another kind, or a directory that cannot
// be listed. Updates and sign-out wait while this holds.
bool uncertainYouTubeAction(const std::filesystem::path& store, std::string_view deviceId);

}  // namespace velkoran::journal
