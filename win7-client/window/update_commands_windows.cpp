// The Updates tab: checking the channel for a signed update, and installing
// the signed set beside the running program on this PC.
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/update/channel_windows.hpp"
#include "win7-client/update/floor.hpp"
#include "win7-client/update/install.hpp"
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

// Window thread only. A second press while one installation runs would race
// it for the installation directory and report a failure of its own.
bool g_installing = false;

void installOnThisPc() {
  if (g_installing) return;
  g_installing = true;
  // Tied to no session: the result concerns this PC, not an account.
  startEventTask("installed", "", [](UiEvent&) { return update::installSignedClient(); });
}

}  // namespace

bool updatesCommand(int id) {
  if (layout::is(id, C::kCheckUpdates)) {
    checkForUpdate();
    return true;
  }
  if (layout::is(id, C::kInstall)) {
    installOnThisPc();
    return true;
  }
  return false;
}

bool updatesEvent(const UiEvent& event) {
  if (event.kind == "update-checked") {
    takeCheckedUpdate(event);
    return true;
  }
  if (event.kind == "installed") {
    g_installing = false;
    box(event.err ? std::string_view(event.err->text) : view::message::kInstalledOnPc);
    return true;
  }
  return false;
}

}  // namespace velkoran::win
