// Names of every record file and directory of the profile, in one place.
#pragma once

#include <string_view>

namespace velkoran::storage {

// Below LOCALAPPDATA.
inline constexpr std::string_view kProfileDirName = "MirvestaNetworkWin7";

// In the profile directory.
inline constexpr std::string_view kActiveAccount = "active-account.dpapi";
inline constexpr std::string_view kAccountOwner = "account-owner.dpapi";
inline constexpr std::string_view kUpdateFloor = "update-floor.dpapi";
inline constexpr std::string_view kUpdateDiagnostic = "update-diagnostic.dpapi";
inline constexpr std::string_view kAccountsDir = "accounts";
inline constexpr std::string_view kUpdatesDir = "updates";

// In an account store.
inline constexpr std::string_view kSession = "session.dpapi";
inline constexpr std::string_view kIdentity = "identity.dpapi";
inline constexpr std::string_view kPending = "pending.dpapi";
inline constexpr std::string_view kSuspendedDeliveryDir = "suspended-delivery";
// Holds the journal of desktop commands and file operations too, not just YouTube ones, with one
// folder per device id. Renaming it would hide the existing records: recall would find nothing and
// let a finished action run again, and uncertainAction would return false for a device with an
// unsettled one.
inline constexpr std::string_view kActionJournalDir = "youtube-actions";
inline constexpr std::string_view kPermissions = "permissions.dpapi";
inline constexpr std::string_view kYouTubePermission = "youtube-permission.dpapi";
inline constexpr std::string_view kDesktopPermissions = "desktop-permissions.dpapi";
inline constexpr std::string_view kAIAccess = "ai-access.dpapi";
inline constexpr std::string_view kDrafts = "drafts.dpapi";
// keepsUnsealed matches this file name, whatever the directory, so the record's plain text may
// stay in memory. Do not reuse the name for a record holding keys or tokens.
inline constexpr std::string_view kFileRoots = "file-roots.dpapi";
inline constexpr std::string_view kFileTrashDir = "file-trash";
// Also matched by keepsUnsealed, under the same restriction.
inline constexpr std::string_view kFileSelfCheck = "file-selfcheck.dpapi";

// In an update job directory.
inline constexpr std::string_view kUpdateRequest = "request.dpapi";
inline constexpr std::string_view kMonitorReady = "monitor-ready.dpapi";
inline constexpr std::string_view kWindowReady = "window-ready.dpapi";

// The installation directory below LOCALAPPDATA.
inline constexpr std::string_view kProgramsDir = "Programs";
// Together with the line above this gives Programs/VelkoranWin7, a separate tree from the profile
// directory.
inline constexpr std::string_view kInstallDirName = "VelkoranWin7";

}  // namespace velkoran::storage
