// The local user's permission choices for this device, as sealed records in
// the active account store, and how they are applied to the client.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "security/core/record.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::service {

// The truth values are free-form: a value that is not a boolean counts as false.
struct StatusPermission {
  std::string deviceId;
  json::Value status;
  static constexpr auto fields() {
    return json::fields(json::field("device_id", &StatusPermission::deviceId),
                        json::field("status", &StatusPermission::status));
  }
};

struct YouTubePermission {
  std::string deviceId;
  json::Value youtube;
  static constexpr auto fields() {
    return json::fields(json::field("device_id", &YouTubePermission::deviceId),
                        json::field("youtube", &YouTubePermission::youtube));
  }
};

struct DesktopPermissions {
  std::string deviceId;
  std::map<std::string, json::Value> grants;
  static constexpr auto fields() {
    return json::fields(json::field("device_id", &DesktopPermissions::deviceId),
                        json::field("grants", &DesktopPermissions::grants));
  }
};

struct AIAccess {
  std::string deviceId;
  json::Value fullAccess;
  static constexpr auto fields() {
    return json::fields(json::field("device_id", &AIAccess::deviceId),
                        json::field("full_access", &AIAccess::fullAccess));
  }
};

inline constexpr std::array<std::string_view, 6> kDesktopCategories = {
    "apps", "browser", "audio", "lock", "files_read", "files_write"};

// Which permission check boxes start checked.
struct RestoredPermissions {
  bool status = false;
  bool youtube = false;
  std::map<std::string, bool> grants;  // only the granted categories
  bool operator==(const RestoredPermissions&) const = default;
};

// Grants what the records allow for `deviceId`, the current session's device.
// A record that is absent (missing or unreadable) or saved for another device
// grants nothing; with no device id nothing is granted at all, so a record
// without a device id never applies.
RestoredPermissions restorePermissions(service::Client& client, std::string_view deviceId,
                                       const std::optional<StatusPermission>& status,
                                       const std::optional<YouTubePermission>& youtube,
                                       const std::optional<DesktopPermissions>& desktop);

// Applies the saved AI choice for `deviceId` and returns whether the AI check
// box is checked: the client's full AI access afterwards.
bool restoreAIAccess(service::Client& client, std::string_view deviceId,
                     const std::optional<AIAccess>& saved);

}  // namespace velkoran::service
