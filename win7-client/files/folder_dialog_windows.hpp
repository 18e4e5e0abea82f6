// The system's folder dialog, as the folder chooser uses it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "security/core/error.hpp"

namespace velkoran::files {

inline constexpr std::string_view kFolderDialogTitle = "Выберите каталог для доступа Велкорана";

// The chosen folder's file-system path; none when the user cancels;
// "folder_not_local" for a virtual folder without one.
Result<std::optional<std::string>> browseForFolder(HWND owner);

}  // namespace velkoran::files
