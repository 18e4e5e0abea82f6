// The monitor: outlives the apply helper, settles a swap the helper left
// midway, and proves the new window before the floor is raised; otherwise it
// rolls back. It never stops a running program.
#include <ctime>

#include "build_settings.hpp"
#include "win7-client/release/owned_directory.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/service/client_windows.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/tasks/deliveries_windows.hpp"
#include "win7-client/update/monitor_rounds.hpp"
#include "win7-client/update/roles_windows.hpp"

namespace velkoran::update {
namespace fs = std::filesystem;

namespace {

// One minute for the helper to exit. If it runs longer, the monitor leaves without touching the
// job.
constexpr DWORD kHelperWaitMs = 60'000;

// Whether the folder holds exactly the recorded program, nothing moved.
bool untouched(const fs::path& folder, const release::Inventory& old) {
  return release::verifyInventory(folder, old).has_value();
}

// The helper vanished during the swap.
void settleSwap(JobWriter& w, const release::Release& release) {
  // Finds out how far the swap got by comparing folders with the recorded old files, and puts the
  // old program back only where that is needed. Whatever cannot be settled ends in review, with
  // nothing started.
  const UpdateJob& job = w.job;
  // Held while folders are examined and moved, so that no client of this profile starts from a
  // half-swapped installation.
  auto guard = takeRollbackGuard(w.places.profile);
  if (!guard.valid()) return (void)w.record(phase::kRequiresReview, failure::kAnotherUIPresent);
  const fs::path& target = job.Target;
  const fs::path& backup = job.Backup;
  std::error_code ec;
  bool settled = false;
  // An unsettled submission in any account comes before the state of the folders: nothing is
  // moved, and the job goes to review.
  if (tasks::anyAccountUncertainty(w.places.profile)) {
    settled = false;
  } else if (untouched(target, job.OldFiles)) {
    settled = true;
  } else if (!fs::exists(target, ec) && !ec && untouched(backup, job.OldFiles)) {
    // The old program was moved away and nothing took its place, so renaming the backup finishes
    // the job. An error from exists does not count as absence. With no flags the move neither
    // replaces an existing target nor copies across volumes.
    settled = MoveFileExW(backup.c_str(), target.c_str(), 0) != 0;
  } else {
    settled = release::rollbackOwned(target, backup, job.OldFiles, release).has_value();
  }
  // Released before startInstalled, because the client started there needs the same lock.
  guard.reset();
  if (!settled)
    return (void)w.record(phase::kRequiresReview, failure::kInterruptedSwapNotReconciled);
  (void)w.record(phase::kRolledBack, failure::kInterruptedSwap);
  startInstalled(w);
}

class SystemClock final : public RoundClock {
 public:
  // Counts from system start, so setting the wall clock neither shortens nor stretches the
  // verification.
  std::chrono::milliseconds now() override { return std::chrono::milliseconds(GetTickCount64()); }
  void sleep(std::chrono::milliseconds d) override { Sleep(static_cast<DWORD>(d.count())); }
};

// The service's view of a device, as far as a round reads it.
struct HostView {
  // The default values fail a round, since it needs a device that is online and an exact version.
  bool Online = false;
  std::string AppVersion;
  static constexpr auto fields() {
    return json::fields(json::field("online", &HostView::Online),
                        json::field("app_version", &HostView::AppVersion));
  }
};

// One round: the window's record, the window itself, the program in place and
// the service's view of the device all agree with the release.
bool goodRound(const JobWriter& w, const release::Release& release, service::Client& client) {
  const UpdateJob& job = w.job;
  WindowReady ready;
  // Loaded afresh in each round, because the new window may save its record only after the first
  // rounds have run.
  const bool loaded =
      storage::loadRecord(w.path.parent_path() / storage::kWindowReady, ready).has_value();
  HostView view;
  const bool answered =
      client.call("api/hosts/" + job.DeviceID + "/view", std::nullopt, service::readInto(view))
          .has_value();
  const auto info = procInfo(static_cast<DWORD>(job.NewPID));
  if (!loaded || !answered || !info) return false;

  const HWND window = reinterpret_cast<HWND>(static_cast<std::intptr_t>(ready.Window));
  DWORD owner = 0;
  // Windows reuses window handles, so an existing window is not enough: it must belong to the new
  // process and still respond to messages.
  const bool shown = IsWindow(window) && GetWindowThreadProcessId(window, &owner) != 0 &&
                     owner == static_cast<DWORD>(job.NewPID) && !IsHungAppWindow(window);
  // For example, version 1.4.0 with build 12 must be reported as win7-control-1.4.0+12.
  const std::string expectedVersion =
      "win7-control-" + release.Version + "+" + std::to_string(release.Build);
  return shown && ready.PID == job.NewPID && ready.Build == release.Build &&
         ready.DeviceID == job.DeviceID && samePlace(info->program, installedProgram(job)) &&
         view.Online && view.AppVersion == expectedVersion;
}

void verifyNewWindow(JobWriter& w, const release::Release& release) {
  // Ends in one of three ways: verified with the floor raised, rolled back with the old program
  // started, or left for review. Without a stored session for the job's device it returns before
  // the first round and records nothing.
  UpdateJob& job = w.job;
  auto store = service::activeAccountRoot(w.places.profile);
  if (!store) return;
  service::Session session;
  if (!storage::loadRecord(*store / storage::kSession, session) || session.deviceId != job.DeviceID)
    return;
  auto client = service::newClient();
  client->setSession(session);

  SystemClock clock;
  // Only the window comes from the settings; the spacing stays at 5 seconds. The seventh good
  // round starts at 6 times 5, or 30 seconds at the earliest, so a window of 30 seconds or less
  // could never verify.
  const RoundSchedule schedule{std::chrono::milliseconds(settings::kVerifyWindowMs)};
  const auto outcome = verifyRounds(
      schedule, clock, [&] { return goodRound(w, release, *client); },
      [&] { return alive(static_cast<DWORD>(job.NewPID)); });
  if (outcome == RoundOutcome::kVerified) {
    // The floor is saved before the phase, so a job marked verified has its floor on disk. If
    // saving fails, the job goes to review.
    if (storage::savePrivate(w.places.profile / storage::kUpdateFloor,
                             json::Value{{"build", release.Build}}))
      (void)w.record(phase::kVerified);
    else
      (void)w.record(phase::kRequiresReview, failure::kFloorCommitFailed);
    return;
  }

  // The new program is never stopped by force.
  if (alive(static_cast<DWORD>(job.NewPID)) || tasks::anyAccountUncertainty(w.places.profile))
    return (void)w.record(phase::kRequiresReview, failure::kNewUINotVerified);
  // By now the new process has ended and no account has an unsettled submission. The guard keeps
  // another client from starting while the folders are moved back.
  auto guard = takeRollbackGuard(w.places.profile);
  if (!guard.valid()) return (void)w.record(phase::kRequiresReview, failure::kNewUINotVerified);
  const bool rolledBack =
      release::rollbackOwned(job.Target, job.Backup, job.OldFiles, release).has_value();
  // The client started below takes this lock itself, so it must be free by then.
  guard.reset();
  if (!rolledBack) return (void)w.record(phase::kRequiresReview, failure::kNewUINotVerified);
  (void)w.record(phase::kRolledBack, failure::kNewUINotReady);
  startInstalled(w);
}

}  // namespace

// Runs in a fixed order: check the job and the helper, announce readiness, wait for the helper to
// exit, then act on what it left. A failed check along the way returns without changing the job.
void runUpdateMonitor(const fs::path& jobPath) {
  auto places = userUpdatePlaces();
  if (!places) return;
  auto read = readJob(jobPath, *places, nullptr, static_cast<std::int64_t>(std::time(nullptr)));
  if (!read || read->job.HelperPID == 0 || read->job.OldBuild != settings::kBuild) return;
  // The open handle keeps referring to this very process, so the wait below cannot end up on
  // another one that later gets the same id.
  const auto helper = procInfo(static_cast<DWORD>(read->job.HelperPID));
  if (!helper || !samePlace(helper->program, read->job.Helper)) return;
  if (!storage::saveRecord(jobPath.parent_path() / storage::kMonitorReady,
                           MonitorReady{read->job.HelperPID}))
    return;
  if (WaitForSingleObject(helper->handle.get(), kHelperWaitMs) != WAIT_OBJECT_0) return;

  // Read again because the helper may have moved the job on during the wait; the first copy could
  // hold an outdated phase. The release is still the one checked in the first read.
  auto left = loadJob(jobPath);
  if (!left) return;
  JobWriter w{jobPath, std::move(*places), std::move(*left), Writer::kMonitor};
  switch (monitorStep(w.job)) {
    case MonitorStep::kSettleSwap:
      return settleSwap(w, read->release);
    case MonitorStep::kLaunchUnknown:
      return (void)w.record(phase::kRequiresReview, failure::kLaunchOutcomeUnknown);
    case MonitorStep::kVerify:
      return verifyNewWindow(w, read->release);
    case MonitorStep::kNothing:
      return;
  }
}

}  // namespace velkoran::update
