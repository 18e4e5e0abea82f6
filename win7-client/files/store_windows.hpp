// The file engine as this PC runs it: the guard over the real volume, the
// store built from the active account's roots record, and the folder chooser.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "win7-client/files/roots.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::files {

// The real volume, protecting the profile root and the installation directory.
const files::NativeGuard& nativeGuard();

// A fresh store for the active store `accountRoot` and the client's current
// device session; a record that cannot be read grants no roots. Its trash
// journal is the active store's "file-trash" folder.
std::unique_ptr<files::FileStore> currentFileStore(service::Client& client,
                                                   const std::filesystem::path& accountRoot);

// Starts, once, the timer that lets kept listings go once nobody pages
// through them: only file commands keep any.
void startIdleListingRelease();

// Drops every listing kept between pages: at sign-out, and whenever the
// roots change.
void forgetListings();

// Replaces the roots record with these roots for the current device session.
Status saveFileRoots(service::Client& client, const std::filesystem::path& accountRoot,
                     const std::vector<files::FileRoot>& roots);

// The trash records of the active store that can be restored (see
// files::restoreChoices); an error when the trash journal cannot be read.
Result<std::vector<files::RestoreChoice>> readRestoreChoices(
    service::Client& client, const std::filesystem::path& accountRoot);

// Runs the folder dialog and grants or re-anchors the chosen folder. The
// caller holds actionGuard. Cancelling changes nothing and is no error.
Status chooseFileRoot(HWND owner, service::Client& client, const std::filesystem::path& accountRoot);

}  // namespace velkoran::files
