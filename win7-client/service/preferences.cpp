/*
 * Turns the saved choices into calls on the client and reports what was switched on, so the check
 * boxes and the client change in the same branch. Permissions are only ever granted here, while
 * the AI choice can go either way.
 */
#include "win7-client/service/preferences.hpp"

namespace velkoran::service {
namespace {

bool isTrue(const json::Value& v) {
  return v.is_boolean() && v.get<bool>();
}

// Equality alone is not enough: a record without a device id holds an empty one and would match a
// signed-out caller.
template <class R>
bool applies(const std::optional<R>& record, std::string_view deviceId) {
  return record && !deviceId.empty() && record->deviceId == deviceId;
}

}  // namespace

RestoredPermissions restorePermissions(service::Client& client, std::string_view deviceId,
                                       const std::optional<StatusPermission>& status,
                                       const std::optional<YouTubePermission>& youtube,
                                       const std::optional<DesktopPermissions>& desktop) {
  RestoredPermissions shown;
  if (applies(desktop, deviceId)) {
    for (std::string_view category : kDesktopCategories) {
      const auto it = desktop->grants.find(std::string(category));
      // Walking the fixed list rather than the record leaves out unknown keys such as "camera"; a
      // stored 1 is skipped like false.
      if (it == desktop->grants.end() || !isTrue(it->second)) continue;
      client.setDesktopGrant(std::string(category), true);
      shown.grants[std::string(category)] = true;
    }
  }
  if (applies(status, deviceId) && isTrue(status->status)) {
    client.statusGrant(true);
    shown.status = true;
  }
  if (applies(youtube, deviceId) && isTrue(youtube->youtube)) {
    client.youTubeGrant(true);
    shown.youtube = true;
  }
  return shown;
}

bool restoreAIAccess(service::Client& client, std::string_view deviceId,
                     const std::optional<AIAccess>& saved) {
  // Without an applicable record the client's current setting stands.
  if (applies(saved, deviceId)) client.setFullAI(isTrue(saved->fullAccess));
  return client.fullAI();
}

}  // namespace velkoran::service
