/*
 * Keeps one fixed table that ties each check box to its permission, its desktop category and its
 * failed-save text, and searches it by control id or by category. Both searches return pointers
 * into that static table, so they stay valid for the life of the process and must not be deleted.
 */
#include "win7-client/window/permission_boxes.hpp"

namespace velkoran::window {

const std::array<PermissionBox, 8>& permissionBoxes() {
  using C = Control;
  constexpr std::string_view kActionRefused = "Разрешение не сохранено; действие запрещено";
  constexpr std::string_view kNotSaved = "Разрешение не сохранено";
  static const std::array<PermissionBox, 8> boxes = {{
      {C::kDiagnostics, Permission::kStatus, "", "Разрешение не сохранено; диагностика выключена",
       false},
      {C::kYouTube, Permission::kYouTube, "", "Разрешение не сохранено; YouTube выключен", false},
      {C::kGrantApps, Permission::kDesktop, "apps", kActionRefused, true},
      {C::kGrantBrowser, Permission::kDesktop, "browser", kActionRefused, true},
      {C::kGrantAudio, Permission::kDesktop, "audio", kActionRefused, true},
      {C::kGrantLock, Permission::kDesktop, "lock", kActionRefused, true},
      {C::kGrantFilesRead, Permission::kDesktop, "files_read", kNotSaved, true},
      {C::kGrantFilesWrite, Permission::kDesktop, "files_write", kNotSaved, true},
  }};
  return boxes;
}

const PermissionBox* permissionBox(int id) {
  for (const PermissionBox& b : permissionBoxes())
    if (is(id, b.box)) return &b;
  return nullptr;
}

// Compares the permission as well as the category, so the status and YouTube rows can never match
// here.
const PermissionBox* desktopBox(std::string_view category) {
  for (const PermissionBox& b : permissionBoxes())
    if (b.permission == Permission::kDesktop && b.category == category) return &b;
  return nullptr;
}

}  // namespace velkoran::window
