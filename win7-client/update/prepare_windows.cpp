/*
 * Carries an update from the running client to the point where a helper has taken over and the
 * client may close. prepareUpdate pauses the client's actions, refuses while work is uncertain,
 * and calls handOff, which downloads and unpacks the release, copies the running program as the
 * helper, writes the job and starts that helper. From then on handOff follows the helper by
 * polling the phase in the job file. Failures return through prepareUpdate, which resumes the
 * actions.
 */
#include "win7-client/update/prepare_windows.hpp"

#include <windows.h>

#include "build_settings.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/storage/action_journal.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/tasks/deliveries_windows.hpp"
#include "win7-client/update/channel_windows.hpp"
#include "win7-client/update/job_windows.hpp"
#include "win7-client/release/owned_directory.hpp"

namespace velkoran::update {
namespace fs = std::filesystem;

namespace {

// 150 polls of 100 ms give the helper about 15 seconds to answer.
constexpr int kHelperReadyAttempts = 150;
constexpr DWORD kPollMs = 100;

// The steps after the preflight checks; `phaseName` follows them so that a
// failure names where it happened.
Result<fs::path> handOff(const PrepareContext& context, std::string_view envelope,
                         const Progress& progress, const release::Release& release,
                         const UpdatePlaces& places, std::string_view& phaseName) {
  const fs::path program = base::executablePath();
  // The running program must come from the installation itself, since its process and bytes are
  // recorded as those of the old client.
  if (program.empty() || !samePlace(program.parent_path(), places.install))
    return failWith(message::kInstallFirst);
  if (auto refreshed = identity::refresh(context.client); !refreshed)
    return std::unexpected(refreshed.error());
  // Ends up as the job's OldFiles, by which the monitor later tells whether the old program is
  // intact.
  auto inventory = release::inventoryOwnDirectory(places.install);
  if (!inventory) return std::unexpected(inventory.error());

  UpdateJob job;
  job.ID = storage::randomID().substr(0, kJobIDLength);
  const fs::path jobDir =
      places.profile / base::toPath(storage::kUpdatesDir) / base::toPath(job.ID);
  if (auto ok = storage::safeDir(jobDir); !ok) return std::unexpected(ok.error());

  phaseName = phase::kDownload;
  auto archive = update::fetchPublic(release.URL, static_cast<std::size_t>(release.Size), progress);
  if (!archive) return std::unexpected(archive.error());
  const fs::path candidate =
      base::toPath(updateCandidatePath(base::fromPath(places.install), job.ID));
  if (auto ok = storage::safeDir(candidate.parent_path()); !ok) return std::unexpected(ok.error());

  phaseName = phase::kArchiveVerification;
  if (auto ok = release::extractRelease(*archive, candidate, release); !ok)
    return std::unexpected(ok.error());
  if (auto ok = release::writeFresh(candidate / base::toPath(release::kEnvelopeFile), envelope);
      !ok)
    return std::unexpected(ok.error());
  // Read once and used for both the helper copy and OldSHA, so the hash describes exactly the
  // bytes written.
  auto self = release::readBounded(program, release::kMaxOwnedEntryBytes);
  if (!self) return std::unexpected(self.error());
  const fs::path helper = jobDir / base::toPath(kHelperFile);
  if (auto ok = release::writeFresh(helper, *self); !ok) return std::unexpected(ok.error());
  auto running = procInfo(GetCurrentProcessId());
  if (!running || !samePlace(running->program, program))
    return failWith(message::kCurrentProcessChanged);

  job.Target = base::fromPath(places.install);
  job.Candidate = base::fromPath(candidate);
  job.Backup = job.Target + ".before-" + job.ID;
  job.Helper = base::fromPath(helper);
  job.OldPID = GetCurrentProcessId();
  // The start time goes with the process id, because Windows can give the same id to a later
  // process.
  job.OldStart = running->start;
  job.OldSHA = protocol::hash(*self);
  job.DeviceID = context.client.session().deviceId;
  job.Arch = std::string(kJobArch);
  job.OldBuild = settings::kBuild;
  job.Envelope.data = std::string(envelope);
  job.OldFiles = std::move(*inventory);
  job.Phase = std::string(phase::kPrepared);
  const fs::path jobPath = jobDir / base::toPath(storage::kUpdateRequest);
  // Written only after the candidate, envelope and helper are in place, and before the helper
  // starts, because the helper is handed this path.
  if (auto ok = writeJob(jobPath, job, places.profile); !ok) return std::unexpected(ok.error());

  phaseName = phase::kLaunchHelper;
  const std::u16string arguments[] = {u"--apply-update", jobPath.u16string()};
  if (auto started = detached(helper, arguments, places); !started)
    return failWith(std::string(message::kHelperNotStarted) + started.error().text);

  phaseName = phase::kWaitHelper;
  for (int attempt = 0; attempt < kHelperReadyAttempts; ++attempt) {
    Sleep(kPollMs);
    const auto now = loadJob(jobPath);
    // A record that cannot be read at this moment is tried again at the next poll, not taken as a
    // failure.
    if (!now) continue;
    if (now->Phase == phase::kReadyToClose) return jobPath;
    if (now->Phase == phase::kFailed)
      return failWith(std::string(message::kHelperStopped) + now->Error +
                      std::string(message::kCurrentClientKept));
  }
  return failWith(message::kHelperNotReady);
}

}  // namespace

Result<fs::path> prepareUpdate(const PrepareContext& context, std::string_view envelope,
                               const Progress& progress, const release::Release& release) {
  // Held until the return, so the download and the wait for the helper fall under the lock too.
  std::lock_guard guard(context.actionGuard);
  std::string_view phaseName = phase::kPreflight;
  service::Client& client = context.client;
  // Paused before the checks for uncertain work, so they are made with actions already held.
  // Success leaves the pause in force; only a failure lifts it.
  client.pauseActions(true);
  auto places = userUpdatePlaces();
  // A placeholder that every branch below replaces.
  Result<fs::path> result = std::unexpected(Error{});
  if (!places) {
    result = std::unexpected(places.error());
  } else if (storage::uncertainAction(context.store, client.session().deviceId)) {
    result = failWith(message::kYouTubeUnconfirmed);
  } else if (client.pendingCopy() || tasks::anyAccountUncertainty(places->profile)) {
    result = failWith(message::kCheckUnconfirmedSubmission);
  } else {
    // phaseName goes by reference: a failed extraction comes back as kArchiveVerification, while a
    // failure before the download still reads kPreflight.
    result = handOff(context, envelope, progress, release, *places, phaseName);
  }
  if (!result) {
    if (places)
      saveDiagnostic(places->profile,
                     {std::string(phaseName), preparationCode(0), settings::kBuild});
    client.pauseActions(false);
  }
  return result;
}

}  // namespace velkoran::update
