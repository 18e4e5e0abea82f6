/*
 * Prepares an update from inside the running client and hands it to a detached helper. It first
 * makes sure that no submission is unsettled, then downloads and unpacks the release, copies its
 * own program as the helper, writes the job and starts that copy. From then on the two sides
 * communicate through the job file, which is polled until the helper reports that the client may
 * close or that it failed. The client's actions are paused throughout and resume only if
 * preparation fails.
 */
#include "win7-client/update/prepare_windows.hpp"

#include <windows.h>

#include "build_settings.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/release/owned_directory.hpp"
#include "win7-client/storage/action_journal.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/tasks/deliveries_windows.hpp"
#include "win7-client/update/channel_windows.hpp"
#include "win7-client/update/job_windows.hpp"

namespace velkoran::update {
namespace fs = std::filesystem;

namespace {

// 150 attempts 100 ms apart give the helper about 15 seconds to answer.
constexpr int kHelperReadyAttempts = 150;
constexpr DWORD kPollMs = 100;

// A preparation that stopped, and the phase it stopped in for the diagnostics.
struct Stop {
  // Only a view, so it must point to text that outlives the Stop, as the phase constants do.
  std::string_view phase;
  Error error;
};
using Prepared = std::expected<fs::path, Stop>;

std::unexpected<Stop> stopIn(std::string_view phaseName, Error error) {
  return std::unexpected(Stop{phaseName, std::move(error)});
}
std::unexpected<Stop> stopIn(std::string_view phaseName, std::string_view text) {
  return stopIn(phaseName, Error{ErrorKind::kFailure, std::string(text)});
}

// The steps after the preflight checks, each failure named by its phase.
Prepared handOff(const PrepareContext& context, std::string_view envelope, const Progress& progress,
                 const release::Release& release, const UpdatePlaces& places) {
  // The order matters: each step relies on the files or facts of those before it, and the helper
  // starts only once everything it needs is on disk.
  const fs::path program = base::executablePath();
  // The job replaces the installation folder, so a copy of the client running from elsewhere must
  // not prepare one.
  if (program.empty() || !samePlace(program.parent_path(), places.install))
    return stopIn(phase::kPreflight, message::kInstallFirst);
  if (auto refreshed = identity::refresh(context.client); !refreshed)
    return stopIn(phase::kPreflight, refreshed.error());
  // Taken before the download, so an installation that cannot be listed stops the update early.
  // The list travels in the job as the record of what was installed.
  auto inventory = release::inventoryOwnDirectory(places.install);
  if (!inventory) return stopIn(phase::kPreflight, inventory.error());

  const std::string id = storage::randomID().substr(0, kJobIDLength);
  const JobLayout layout = jobLayout(places.profile, places.install, id);
  if (auto ok = storage::safeDir(layout.directory); !ok)
    return stopIn(phase::kPreflight, ok.error());

  auto archive = update::fetchPublic(release.URL, static_cast<std::size_t>(release.Size), progress);
  if (!archive) return stopIn(phase::kDownload, archive.error());
  if (auto ok = storage::safeDir(layout.candidate.parent_path()); !ok)
    return stopIn(phase::kDownload, ok.error());

  if (auto ok = release::extractRelease(*archive, layout.candidate, release); !ok)
    return stopIn(phase::kArchiveVerification, ok.error());
  // The signed envelope is added to the unpacked files, so it moves along with the candidate
  // folder.
  if (auto ok =
          release::writeFresh(layout.candidate / base::toPath(release::kEnvelopeFile), envelope);
      !ok)
    return stopIn(phase::kArchiveVerification, ok.error());
  // The bytes are read once and used both for the helper file and for the hash in the job, so the
  // two cannot differ even if the program on disk changes in between.
  auto self = release::readBounded(program, release::kMaxOwnedEntryBytes);
  if (!self) return stopIn(phase::kArchiveVerification, self.error());
  if (auto ok = release::writeFresh(layout.helper, *self); !ok)
    return stopIn(phase::kArchiveVerification, ok.error());
  // Supplies the start time that, together with the process id, identifies this client, and
  // confirms that the process still runs from the path just copied.
  auto running = procInfo(GetCurrentProcessId());
  if (!running || !samePlace(running->program, program))
    return stopIn(phase::kArchiveVerification, message::kCurrentProcessChanged);
  const UpdateJob job = preparedJob({
      .id = id,
      .profileDir = places.profile,
      .installDir = places.install,
      .pid = GetCurrentProcessId(),
      .start = running->start,
      .programSHA = protocol::hash(*self),
      .deviceID = context.client.session().deviceId,
      .build = settings::kBuild,
      .envelope = std::string(envelope),
      .installed = std::move(*inventory),
  });
  // Must be saved before the helper starts, because the path of this record is all the helper is
  // given.
  if (auto ok = writeJob(layout.request, job, places.profile); !ok)
    return stopIn(phase::kArchiveVerification, ok.error());

  const std::u16string arguments[] = {u"--apply-update", layout.request.u16string()};
  if (auto started = detached(job.Helper, arguments, places); !started)
    return stopIn(phase::kLaunchHelper,
                  std::string(message::kHelperNotStarted) + started.error().text);

  for (int attempt = 0; attempt < kHelperReadyAttempts; ++attempt) {
    Sleep(kPollMs);
    const auto now = loadJob(layout.request);
    // A read that fails, perhaps because the helper is just writing, costs one attempt and does
    // not end the wait.
    if (!now) continue;
    if (now->Phase == phase::kReadyToClose) return layout.request;
    if (now->Phase == phase::kFailed)
      return stopIn(phase::kWaitHelper, std::string(message::kHelperStopped) + now->Error +
                                            std::string(message::kCurrentClientKept));
  }
  return stopIn(phase::kWaitHelper, message::kHelperNotReady);
}

// The checks that need neither the network nor a file of the update.
Prepared prepare(const PrepareContext& context, std::string_view envelope, const Progress& progress,
                 const release::Release& release, const UpdatePlaces& places) {
  // Stops before any download while the outcome of an earlier action or submission is unknown,
  // since closing the client then could lose track of it.
  service::Client& client = context.client;
  if (storage::uncertainAction(context.store, client.session().deviceId))
    return stopIn(phase::kPreflight, message::kYouTubeUnconfirmed);
  if (client.pendingCopy() || tasks::anyAccountUncertainty(places.profile))
    return stopIn(phase::kPreflight, message::kCheckUnconfirmedSubmission);
  return handOff(context, envelope, progress, release, places);
}

}  // namespace

Result<fs::path> prepareUpdate(const PrepareContext& context, std::string_view envelope,
                               const Progress& progress, const release::Release& release) {
  // The lock is held for the whole preparation, including the wait for the helper, so nothing else
  // that takes actionGuard can run in between.
  std::lock_guard guard(context.actionGuard);
  service::Client& client = context.client;
  // Paused before the checks for unsettled submissions, so that no new one can begin once they
  // have passed. Every failing return below has to lift the pause.
  client.pauseActions(true);
  const auto places = userUpdatePlaces();
  if (!places) {
    client.pauseActions(false);
    return std::unexpected(places.error());
  }
  auto prepared = prepare(context, envelope, progress, release, *places);
  // Success leaves the actions paused on purpose: the helper is waiting for this client to close,
  // and new work would get in the way.
  if (prepared) return std::move(*prepared);
  // Saved before the error is moved out below, and kept in the profile, so the phase of the
  // failure stays on record after this call returns.
  saveDiagnostic(places->profile,
                 {std::string(prepared.error().phase), preparationCode(0), settings::kBuild});
  client.pauseActions(false);
  return std::unexpected(std::move(prepared.error().error));
}

}  // namespace velkoran::update
