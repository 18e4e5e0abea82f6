// The Updates tab: checking the channel for a signed update.
#include "win7-client/update/channel_windows.hpp"
#include "win7-client/update/floor.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/commands.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/process_windows.hpp"

namespace velkoran::win {
namespace {

using C = layout::Control;

// The architecture this client runs on and asks releases for.
constexpr std::string_view kArch = "x64";

void checkForUpdate() {
  EnableWindow(control(C::kCheckUpdates), FALSE);
  set(control(C::kVersionText), view::message::kCheckingUpdate);
  // Tied to no session: a sign-in meanwhile must not drop it and leave the button off.
  startEventTask("update-checked", "", [](UiEvent& event) {
    auto checked = CheckUpdate(kArch, update::updateFloor());
    if (!checked) return Status(std::unexpected(checked.error()));
    event.release = std::move(checked->release);
    event.envelope = std::move(checked->envelope);
    return Status();
  });
}

void takeCheckedUpdate(const UiEvent& event) {
  Process& p = process();
  p.lastRelease = event.release;
  p.lastEnvelope = event.envelope;
  const auto offer = view::updateOffer(
      event.err ? Result<update::Release>(std::unexpected(*event.err))
                : Result<update::Release>(event.release.value_or(update::Release{})));
  set(control(C::kVersionText), offer.text);
  EnableWindow(control(C::kInstallUpdate), offer.installable ? TRUE : FALSE);
  EnableWindow(control(C::kCheckUpdates), TRUE);
}

}  // namespace

bool updatesCommand(int id) {
  if (!layout::is(id, C::kCheckUpdates)) return false;
  checkForUpdate();
  return true;
}

bool updatesEvent(const UiEvent& event) {
  if (event.kind != "update-checked") return false;
  takeCheckedUpdate(event);
  return true;
}

}  // namespace velkoran::win
