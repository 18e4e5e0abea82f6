/*
 * Turns update jobs into text and back, and decides who may move a job to which phase, what the
 * monitor does next and whether the job's paths belong together. Nothing here keeps state or
 * touches the file system: answers come from the arguments and two constant tables, one of phase
 * moves and one of failure codes. The path checks build on each other: the request's place in the
 * profile is settled first, then the job's id and target are tied to it, and the backup and
 * candidate paths are derived from those.
 */
#include "win7-client/update/job.hpp"

#include <algorithm>
#include <array>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"

namespace velkoran::update {
namespace {

// A job carries the envelope as base64 (up to 2 MiB of bytes, about 2.8 MB
// of text); the protocol's 256 KiB bound would refuse a valid large one.
constexpr json::Limits kJobLimits{4'194'304, 16, 4096, true};

// Letter case is the only difference forgiven, so callers strip trailing separators first where a
// directory may carry them.
bool samePath(std::string_view a, std::string_view b) {
  return base::equalFold(a, b);
}

// A directory given with a trailing separator names the same directory.
std::string_view withoutTrailing(std::string_view dir) {
  while (!dir.empty() && dir.back() == '\\') dir.remove_suffix(1);
  // A path made only of separators ends up empty, which checkJobLocation refuses as a profile
  // directory.
  return dir;
}

std::string_view parentOf(std::string_view path) {
  const auto at = path.rfind('\\');
  return at == std::string_view::npos ? std::string_view{} : path.substr(0, at);
}

std::string_view nameOf(std::string_view path) {
  const auto at = path.rfind('\\');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// "updates\..\x" passes a prefix test while pointing elsewhere.
bool hasDotSegment(std::string_view path) {
  // For a\..\b the parts are "a" and then "..", which ends the search. After the last part, end is
  // the path's length, so begin moves past it and the loop stops. Only whole parts count: "..x" is
  // an ordinary name.
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const auto end = std::min(path.find('\\', begin), path.size());
    const auto part = path.substr(begin, end - begin);
    if (part == "." || part == "..") return true;
    begin = end + 1;
  }
  return false;
}

struct Move {
  Writer writer;
  std::string_view from;
  std::string_view to;
};

// A move without a row is refused: prepared, for example, can only become preparing, not failed.
// The writer counts too, since helper and monitor both have moves out of swapping and
// starting_new_ui. No row starts from a final phase, so a finished job stays finished.
constexpr std::array kMoves{
    Move{Writer::kClient, "", phase::kPrepared},
    Move{Writer::kHelper, phase::kPrepared, phase::kPreparing},
    Move{Writer::kHelper, phase::kPreparing, phase::kReadyToClose},
    Move{Writer::kHelper, phase::kPreparing, phase::kFailed},
    Move{Writer::kHelper, phase::kReadyToClose, phase::kSwapping},
    Move{Writer::kHelper, phase::kReadyToClose, phase::kFailed},
    Move{Writer::kHelper, phase::kSwapping, phase::kStartingNewUI},
    Move{Writer::kHelper, phase::kSwapping, phase::kFailed},
    Move{Writer::kHelper, phase::kStartingNewUI, phase::kNewUIStarted},
    Move{Writer::kHelper, phase::kStartingNewUI, phase::kRolledBack},
    Move{Writer::kMonitor, phase::kSwapping, phase::kRolledBack},
    Move{Writer::kMonitor, phase::kSwapping, phase::kRequiresReview},
    Move{Writer::kMonitor, phase::kStartingNewUI, phase::kRequiresReview},
    Move{Writer::kMonitor, phase::kNewUIStarted, phase::kVerified},
    Move{Writer::kMonitor, phase::kNewUIStarted, phase::kRolledBack},
    Move{Writer::kMonitor, phase::kNewUIStarted, phase::kRequiresReview},
};

struct CodePhase {
  std::string_view code;
  std::string_view phase;
};

// Each code appears once, so the first match in phaseOfCode is the only one. Each phase named here
// is final, and verified has no code.
constexpr std::array kCodes{
    CodePhase{failure::kCandidateParent, phase::kFailed},
    CodePhase{failure::kOldFilesChanged, phase::kFailed},
    CodePhase{failure::kCandidateChanged, phase::kFailed},
    CodePhase{failure::kOldProcessMissing, phase::kFailed},
    CodePhase{failure::kOldProcessChanged, phase::kFailed},
    CodePhase{failure::kMonitorLaunchFailed, phase::kFailed},
    CodePhase{failure::kMonitorNotReady, phase::kFailed},
    CodePhase{failure::kOldUIDidNotExit, phase::kFailed},
    CodePhase{failure::kUncertainAISend, phase::kFailed},
    CodePhase{failure::kSwapFailed, phase::kFailed},
    CodePhase{failure::kNewUILaunchFailed, phase::kRolledBack},
    CodePhase{failure::kInterruptedSwap, phase::kRolledBack},
    CodePhase{failure::kInterruptedSwapNotReconciled, phase::kRequiresReview},
    CodePhase{failure::kAnotherUIPresent, phase::kRequiresReview},
    CodePhase{failure::kLaunchOutcomeUnknown, phase::kRequiresReview},
    CodePhase{failure::kNewUINotReady, phase::kRolledBack},
    CodePhase{failure::kNewUINotVerified, phase::kRequiresReview},
    CodePhase{failure::kFloorCommitFailed, phase::kRequiresReview},
};

}  // namespace

// Filled by position: Phase and Code are both strings, so reordering the members of
// UpdateDiagnostic would swap them without a compile error.
UpdateDiagnostic diagnosticOf(const UpdateJob& job) {
  return {job.Phase, job.Error, job.OldBuild};
}

// Error 5, for example, gives "win32_5".
std::string preparationCode(std::uint32_t win32Error) {
  if (win32Error == 0) return std::string(failure::kOperationFailed);
  return std::string(failure::kWin32Prefix) + std::to_string(win32Error);
}

Result<std::string> writeJobText(const UpdateJob& job) {
  return json::canonical(job);
}

Result<UpdateJob> readJobText(std::string_view text) {
  UpdateJob job;
  // An envelope of 2 MiB takes 2,796,204 base64 characters, which leaves about 1.4 million of the
  // limit for the other fields. After a refusal the partly filled job is dropped and only the
  // error is returned.
  if (auto ok = json::detail::decode(text, job, kJobLimits, json::detail::Mode::kStrict); !ok)
    return std::unexpected(ok.error());
  return job;
}

bool mayWrite(Writer writer, std::string_view from, std::string_view to) {
  return std::ranges::any_of(
      kMoves, [&](const Move& m) { return m.writer == writer && m.from == from && m.to == to; });
}

// These are the phases that no row of kMoves leaves; a new move out of one of them has to change
// this list as well.
bool isFinal(std::string_view phaseName) {
  return phaseName == phase::kFailed || phaseName == phase::kRolledBack ||
         phaseName == phase::kRequiresReview || phaseName == phase::kVerified;
}

std::optional<std::string_view> phaseOfCode(std::string_view code) {
  for (const auto& c : kCodes)
    if (c.code == code) return c.phase;
  return std::nullopt;
}

// Once a helper has written preparing, a second one gets false here. A helper of another build
// than the one that prepared the job is turned away too.
bool helperTakes(const UpdateJob& job, std::int64_t ownBuild) {
  return job.OldBuild == ownBuild && job.Phase == phase::kPrepared;
}

// In new_ui_started a process id of 0 leaves no process to verify, so the result is kNothing, as
// it is for the phases before the swap and the final ones.
MonitorStep monitorStep(const UpdateJob& job) {
  if (job.Phase == phase::kSwapping) return MonitorStep::kSettleSwap;
  if (job.Phase == phase::kStartingNewUI) return MonitorStep::kLaunchUnknown;
  if (job.Phase == phase::kNewUIStarted && job.NewPID != 0) return MonitorStep::kVerify;
  return MonitorStep::kNothing;
}

// Lower-casing gives one lock for spellings that differ only in case. A trailing separator is not
// removed and would change the hash, so all users of the lock must pass the path in the same form.
std::string instanceMutexName(std::string_view profileDir) {
  return "Local\\VELKORAN-Win7-" + protocol::hash(base::toLower(profileDir)).substr(0, 16);
}

std::string updateCandidatePath(std::string_view installDir, std::string_view id) {
  std::string out(parentOf(withoutTrailing(installDir)));
  out += '\\';
  out += kCandidateFolderPrefix;
  out += id;
  out += '\\';
  out += kCandidateFolder;
  return out;
}

Status checkJobLocation(std::string_view jobPath, std::string_view profileDir) {
  std::string prefix(withoutTrailing(profileDir));
  prefix += '\\';
  prefix += storage::kUpdatesDir;
  prefix += '\\';
  // The separator closing the prefix keeps out a sibling folder whose name merely starts the same
  // way, and the strict length test requires something after it. An empty profile directory would
  // leave a prefix with no profile in it.
  const bool below = !withoutTrailing(profileDir).empty() && jobPath.size() > prefix.size() &&
                     samePath(jobPath.substr(0, prefix.size()), prefix);
  if (!below || nameOf(jobPath) != storage::kUpdateRequest || hasDotSegment(jobPath))
    return fail(std::string(job_message::kLocation));
  return {};
}

Status checkJobContext(std::string_view jobPath, std::string_view installDir,
                       const UpdateJob& job) {
  // The id must equal the name of the folder holding the request, so a job copied into another
  // job's folder is refused. Target is compared as it stands, so one with a trailing separator
  // fails; checkJobBinding relies on that when it appends to Target.
  if (job.ID.size() != kJobIDLength || job.ID != nameOf(parentOf(jobPath)) ||
      !samePath(job.Target, withoutTrailing(installDir)) || job.Arch != kJobArch)
    return fail(std::string(job_message::kContextChanged));
  return {};
}

Status checkJobBinding(std::string_view installDir, const UpdateJob& job) {
  // Target C:\Apps\V and id ab12 (shortened) give C:\Apps\V.before-ab12. The stored paths must
  // match the ones derived here, so a job cannot name a backup or candidate of its own choosing.
  const std::string backup = job.Target + ".before-" + job.ID;
  if (!samePath(job.Backup, backup) ||
      !samePath(job.Candidate, updateCandidatePath(installDir, job.ID)))
    return fail(std::string(job_message::kDirectoryBinding));
  return {};
}

Status checkJobLocations(std::string_view jobPath, const UpdateJob& job) {
  const auto targetParent = parentOf(job.Target);
  // The helper must lie in the job's own folder, next to the request.
  const bool helper =
      samePath(parentOf(job.Helper), parentOf(jobPath)) && nameOf(job.Helper) == kHelperFile;
  // The name is compared exactly here, so a path ending in CANDIDATE passes checkJobBinding, which
  // ignores case, but not this check.
  const bool candidate = nameOf(job.Candidate) == kCandidateFolder &&
                         samePath(parentOf(parentOf(job.Candidate)), targetParent);
  const bool backup = samePath(parentOf(job.Backup), targetParent);
  if (!helper || !candidate || !backup) return fail(std::string(job_message::kLocationsChanged));
  return {};
}

Status checkJobPaths(std::string_view jobPath, std::string_view profileDir,
                     std::string_view installDir, const UpdateJob& job) {
  // The first refusal is returned, so a job wrong in several ways reports the earliest message.
  if (auto ok = checkJobLocation(jobPath, profileDir); !ok) return ok;
  if (auto ok = checkJobContext(jobPath, installDir, job); !ok) return ok;
  if (auto ok = checkJobBinding(installDir, job); !ok) return ok;
  return checkJobLocations(jobPath, job);
}

}  // namespace velkoran::update
