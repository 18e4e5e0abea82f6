/*
 * Reads the saved records from the active store, lets the service code decide which of them apply
 * to the session's device, and shows the result in the check boxes. Drafts skip that step and are
 * compared with the device here.
 */
#include "win7-client/window/saved_choices_windows.hpp"

#include <optional>

#include "win7-client/service/preferences.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/permission_boxes.hpp"

namespace velkoran::window {
namespace {

// Missing or unreadable: absent, which leaves the permission off.
template <class R>
std::optional<R> load(const Process& p, std::string_view file) {
  R record;
  if (!storage::loadRecord(p.accountRoot / file, record)) return std::nullopt;
  return record;
}

}  // namespace

void restoreAccountPreferences(Process& p) {
  using namespace service;
  const std::string device = p.client->session().deviceId;
  const RestoredPermissions shown =
      restorePermissions(*p.client, device, load<StatusPermission>(p, storage::kPermissions),
                         load<YouTubePermission>(p, storage::kYouTubePermission),
                         load<DesktopPermissions>(p, storage::kDesktopPermissions));
  // A granted category without a box is skipped. This loop and the two checks after it only tick
  // boxes; they never clear one.
  for (const auto& [category, granted] : shown.grants)
    if (const auto* box = desktopBox(category); granted && box) setChecked(box->box, true);
  if (shown.status) setChecked(Control::kDiagnostics, true);
  if (shown.youtube) setChecked(Control::kYouTube, true);
  // Set either way, unlike the permissions above, so a refused or absent choice clears the box.
  setChecked(Control::kFullAI,
             restoreAIAccess(*p.client, device, load<AIAccess>(p, storage::kAIAccess)));
  // Drafts of another device's session stay where they are, unused.
  if (const auto drafts = load<SavedDrafts>(p, storage::kDrafts);
      drafts && !device.empty() && drafts->device == device)
    p.view.drafts = drafts->drafts;
}

}  // namespace velkoran::window
