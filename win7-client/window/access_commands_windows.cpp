// The Access tab: what the network may do on this PC (also the Files tab's
// two file categories), reconnecting, and pairing with the owner's main device.
#include <mutex>

#include "win7-client/base/ui_windows.hpp"
#include "win7-client/identity/pairing.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/service/preferences.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/command_rules.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/permission_boxes.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;

void grant(const PermissionBox& b, bool on) {
  service::Client& client = *process().client;
  switch (b.permission) {
    case Permission::kStatus:
      return client.statusGrant(on);
    case Permission::kYouTube:
      return client.youTubeGrant(on);
    case Permission::kDesktop:
      return client.setDesktopGrant(std::string(b.category), on);
  }
}

// The whole record of the box's permission, for the session's device.
Status savePermission(const PermissionBox& b, bool on) {
  Process& p = process();
  const std::string device = p.client->session().deviceId;
  switch (b.permission) {
    case Permission::kStatus:
      return storage::saveRecord(p.accountRoot / storage::kPermissions,
                                 service::StatusPermission{device, on});
    case Permission::kYouTube:
      return storage::saveRecord(p.accountRoot / storage::kYouTubePermission,
                                 service::YouTubePermission{device, on});
    case Permission::kDesktop: {
      service::DesktopPermissions record{device, {}};
      for (const auto& [category, granted] : p.client->desktopGrants())
        record.grants[category] = granted;
      return storage::saveRecord(p.accountRoot / storage::kDesktopPermissions, record);
    }
  }
  return {};
}

// The box has already toggled itself. A permission that cannot be kept is
// switched off again, so what the box shows is what is in force.
void choosePermission(const PermissionBox& b) {
  Process& p = process();
  const bool on = SendMessageW(control(b.box), BM_GETCHECK, 0, 0) == BST_CHECKED;
  // A desktop or file category never changes under a running action: the
  // window waits for it.
  std::unique_lock<std::mutex> guard;
  if (b.permission == Permission::kDesktop) guard = std::unique_lock(p.actionGuard);
  grant(b, on);
  if (savePermission(b, on)) return;
  grant(b, false);
  setChecked(b.box, false);
  if (b.notSavedInBox)
    base::box(b.notSaved);
  else
    setStatus(b.notSaved);
}

void reconnect() {
  Process& p = process();
  sendFromTask(p.client->session().deviceId, [&p]() -> Event {
    std::optional<identity::AccountView> view;
    const Status done = guarded([&]() -> Status {
      auto refreshed = identity::refresh(*p.client);
      if (!refreshed) return std::unexpected(refreshed.error());
      view = std::move(*refreshed);
      return {};
    });
    if (!done) return RefreshFailed{done.error()};
    return ViewArrived{std::move(*view)};
  });
}

void connectOwner() {
  Process& p = process();
  if (p.accountBusy) return;
  startEventTask<OwnerConnected>(p.client->session().deviceId,
                                 [&p, link = text(control(C::kPairingLink))](OwnerConnected&) {
                                   return identity::connectOwner(*p.client, link);
                                 });
}

}  // namespace

bool accessCommand(int id) {
  if (const PermissionBox* b = permissionBox(id))
    choosePermission(*b);
  else if (is(id, C::kReconnect))
    reconnect();
  else if (is(id, C::kConnect))
    connectOwner();
  else
    return false;
  return true;
}

void onEvent(const OwnerConnected& event) {
  if (event.err) {
    setStatus(event.err->text);
  } else {
    set(control(C::kPairingLink), "");
    setStatus(message::kOwnerConnected);
  }
}

}  // namespace velkoran::window
