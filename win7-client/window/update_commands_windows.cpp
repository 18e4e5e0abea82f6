// The Updates tab: checking the channel for a signed update, installing it
// through the update job, following the job after the new window started, and
// installing the signed set beside the running program on this PC.
#include "build_settings.hpp"
#include "crash_stops.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/tasks/deliveries_windows.hpp"
#include "win7-client/update/channel_windows.hpp"
#include "win7-client/update/floor.hpp"
#include "win7-client/install/installation.hpp"
#include "win7-client/update/job_windows.hpp"
#include "win7-client/update/prepare_windows.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/command_rules.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"
#include "win7-client/window/taskbar_progress_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;

// The architecture this client runs on and asks releases for.
constexpr std::string_view kArch = "x64";

void checkForUpdate() {
  EnableWindow(control(C::kCheckUpdates), FALSE);
  set(control(C::kVersionText), message::kCheckingUpdate);
  // Tied to no session: a sign-in meanwhile must not drop it and leave the button off.
  startEventTask<UpdateChecked>("", [](UpdateChecked& event) {
    auto checked = update::checkUpdate(kArch, update::updateFloor());
    if (!checked) return Status(std::unexpected(checked.error()));
    event.release = std::move(checked->release);
    event.envelope = std::move(checked->envelope);
    return Status();
  });
}

void takeCheckedUpdate(const UpdateChecked& event) {
  Process& p = process();
  p.lastRelease = event.release;
  p.lastEnvelope = event.envelope;
  const auto offer =
      updateOffer(event.err ? Result<release::Release>(std::unexpected(*event.err))
                            : Result<release::Release>(event.release.value_or(release::Release{})));
  set(control(C::kVersionText), offer.text);
  EnableWindow(control(C::kInstallUpdate), offer.installable ? TRUE : FALSE);
  EnableWindow(control(C::kCheckUpdates), TRUE);
}

// Back to normal work after an update that did not hand off.
void stopUpdating(std::string_view versionText) {
  Process& p = process();
  p.updating = false;
  p.client->pauseActions(false);
  clearTaskbarProgress(p.mainWindow);
  set(control(C::kVersionText), versionText);
  render();
}

void installUpdate() {
  Process& p = process();
  if (!p.lastRelease || p.lastRelease->Build <= settings::kBuild || p.updating) return;
  if (p.view.sending || p.files.busy || p.client->pendingCopy() ||
      tasks::anyAccountUncertainty(p.profileDir)) {
    set(control(C::kVersionText), message::kFinishSubmissionFirst);
    return;
  }
  if (!saveDrafts()) {
    set(control(C::kVersionText), message::kDraftsNotSaved);
    return;
  }
  p.updating = true;
  p.client->pauseActions(true);
  render();

  const HWND window = p.mainWindow;
  startTask([window, release = *p.lastRelease, envelope = p.lastEnvelope, &p] {
    std::string shown;
    // One event for each whole percent: the queue is not flooded by pieces.
    const update::Progress progress = [&](std::size_t received) {
      std::string percent = downloadProgress(received, release.Size);
      if (percent == shown) return;
      shown = percent;
      sendEvent(window, UiEvent{"", UpdateProgress{std::move(percent)}});
    };
    UpdatePrepared done;
    const Status prepared = guarded([&]() -> Status {
      auto job = update::prepareUpdate({*p.client, p.actionGuard, activeStore(p)}, envelope,
                                       progress, release);
      if (!job) return std::unexpected(job.error());
      return {};
    });
    if (!prepared) done.err = prepared.error();
    sendEvent(window, UiEvent{"", std::move(done)});
  });
}

void takePreparedUpdate(const UpdatePrepared& event) {
  Process& p = process();
  if (event.err) {
    stopUpdating(std::string(message::kUpdateStopped) + event.err->text);
    return;
  }
  if (!saveDrafts()) {
    stopUpdating(message::kDraftsNotSavedUpdateStopped);
    return;
  }
  if constexpr (settings::kCrashStops) base::holdIfAsked("update.closing");
  // The process ends with its window; the helper takes over.
  DestroyWindow(p.mainWindow);
}

// Window thread only. A second press while one installation runs would race
// it for the installation directory and report a failure of its own.
bool g_installing = false;

void installOnThisPc() {
  if (g_installing) return;
  g_installing = true;
  // Tied to no session: the result concerns this PC, not an account.
  startEventTask<InstalledOnPc>("", [](InstalledOnPc&) { return install::installSignedClient(); });
}

}  // namespace

bool updatesCommand(int id) {
  if (is(id, C::kCheckUpdates)) {
    checkForUpdate();
    return true;
  }
  if (is(id, C::kInstallUpdate)) {
    installUpdate();
    return true;
  }
  if (is(id, C::kInstall)) {
    installOnThisPc();
    return true;
  }
  return false;
}

void onEvent(const UpdateChecked& event) {
  takeCheckedUpdate(event);
}

void onEvent(const UpdateProgress& event) {
  set(control(C::kVersionText), std::string(message::kDownloading) + event.percent);
  showTaskbarProgress(process().mainWindow, std::atoi(event.percent.c_str()));
}

void onEvent(const UpdatePrepared& event) {
  takePreparedUpdate(event);
}

void onEvent(const InstalledOnPc& event) {
  g_installing = false;
  base::box(event.err ? std::string_view(event.err->text) : message::kInstalledOnPc);
}

void updateTimer() {
  Process& p = process();
  if (p.updateJobPath.empty()) return;
  const auto job = update::loadJob(p.updateJobPath);
  if (!job) return;
  const auto text = finishedUpdateText(job->Phase);
  if (!text) return;
  p.updateJobPath.clear();
  stopUpdating(*text);
}

}  // namespace velkoran::window
