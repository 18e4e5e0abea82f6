// The apply helper: takes a prepared job, starts the monitor, waits for the
// old window to close, swaps the program folders and starts the new window.
// Nothing is moved before the old window has gone and every check passed.
#include <ctime>

#include "build_settings.hpp"
#include "crash_stops.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/release/owned_directory.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/tasks/deliveries_windows.hpp"
#include "win7-client/update/roles_windows.hpp"

namespace velkoran::update {
namespace fs = std::filesystem;

namespace {

// Fifty tries 100 ms apart give the monitor about five seconds to answer.
constexpr int kMonitorReadyAttempts = 50;
constexpr DWORD kPollMs = 100;

void crashStop(std::string_view step) {
  if constexpr (settings::kCrashStops) base::stopIfAsked(step);
}

// The monitor confirms that it watches this very helper.
bool monitorReady(const fs::path& jobDir, std::int64_t helperPid) {
  for (int attempt = 0; attempt < kMonitorReadyAttempts; ++attempt) {
    MonitorReady ready;
    if (storage::loadRecord(jobDir / storage::kMonitorReady, ready) && ready.HelperPID == helperPid)
      return true;
    Sleep(kPollMs);
  }
  return false;
}

void apply(JobWriter& w, const release::Release& release) {
  UpdateJob& job = w.job;
  const fs::path& target = job.Target;
  const fs::path& candidate = job.Candidate;
  const fs::path program = installedProgram(job);

  job.HelperPID = GetCurrentProcessId();
  if (!w.record(phase::kPreparing)) return;
  if (!samePlace(candidate.parent_path().parent_path(), target.parent_path()))
    return (void)w.record(phase::kFailed, failure::kCandidateParent);
  if (!release::verifyInventory(target, job.OldFiles))
    return (void)w.record(phase::kFailed, failure::kOldFilesChanged);
  if (!release::verifyPair(candidate, release))
    return (void)w.record(phase::kFailed, failure::kCandidateChanged);

  // Held until this helper exits, so the id cannot pass to another process.
  const auto old = procInfo(static_cast<DWORD>(job.OldPID));
  if (!old) return (void)w.record(phase::kFailed, failure::kOldProcessMissing);
  if (old->start != job.OldStart || !samePlace(old->program, program))
    return (void)w.record(phase::kFailed, failure::kOldProcessChanged);

  const std::u16string jobArgument = w.path.u16string();
  const std::u16string monitorArgs[] = {u"--monitor-update", jobArgument};
  if (!detached(job.Helper, monitorArgs, w.places))
    return (void)w.record(phase::kFailed, failure::kMonitorLaunchFailed);
  if (!monitorReady(w.path.parent_path(), job.HelperPID))
    return (void)w.record(phase::kFailed, failure::kMonitorNotReady);

  if (!w.record(phase::kReadyToClose)) return;
  if (WaitForSingleObject(old->handle.get(), static_cast<DWORD>(settings::kOldClientWaitMs)) !=
      WAIT_OBJECT_0)
    return (void)w.record(phase::kFailed, failure::kOldUIDidNotExit);
  if (tasks::anyAccountUncertainty(w.places.profile))
    return (void)w.record(phase::kFailed, failure::kUncertainAISend);

  if (!w.record(phase::kSwapping)) return;
  const fs::path& backup = job.Backup;
  if (!release::swapOwned(target, candidate, backup, job.OldFiles, release)) {
    (void)w.record(phase::kFailed, failure::kSwapFailed);
    return startInstalled(w);
  }
  crashStop("update.swapped");
  if (!w.record(phase::kStartingNewUI)) return;

  const std::u16string windowArgs[] = {u"--updated-window", jobArgument};
  const auto started = detached(program, windowArgs, w.places);
  if (!started) {
    (void)release::rollbackOwned(target, backup, job.OldFiles, release);
    (void)w.record(phase::kRolledBack, failure::kNewUILaunchFailed);
    return startInstalled(w);
  }
  job.NewPID = *started;
  (void)w.record(phase::kNewUIStarted);
}

}  // namespace

void runApplyUpdate(const fs::path& jobPath) {
  auto places = userUpdatePlaces();
  if (!places) return;
  auto read = readJob(jobPath, *places, nullptr, static_cast<std::int64_t>(std::time(nullptr)));
  if (!read) {
    saveDiagnostic(places->profile,
                   {std::string(phase::kHelperValidationFailed),
                    std::string(failure::kInvalidUpdateContext), settings::kBuild});
    return;
  }
  // A second start, or a job of another build, is not this helper's.
  if (!helperTakes(read->job, settings::kBuild)) return;
  JobWriter w{jobPath, std::move(*places), std::move(read->job), Writer::kHelper};
  apply(w, read->release);
}

}  // namespace velkoran::update
