// The Access and Files tabs' permission check boxes: what each one allows,
// the record it is kept in and what a failed save says.
#pragma once

#include <array>
#include <string_view>

#include "win7-client/window/layout.hpp"

namespace velkoran::window {

enum class Permission { kStatus, kYouTube, kDesktop };

struct PermissionBox {
  Control box;
  Permission permission;
  std::string_view category;  // the desktop category; empty for the other two
  std::string_view notSaved;  // what a failed save says
  bool notSavedInBox;         // in a message box rather than the status line
};

const std::array<PermissionBox, 8>& permissionBoxes();

// The box with this control id, or null.
const PermissionBox* permissionBox(int id);

// The box of a desktop category, or null.
const PermissionBox* desktopBox(std::string_view category);

}  // namespace velkoran::window
