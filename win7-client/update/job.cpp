/*
 * Turns an update job into its stored JSON text and back, decides who may move it from one phase
 * to the next, and compares its paths as text without touching the file system. A new job starts
 * in preparedJob, which takes its paths from jobLayout; writeJobText and readJobText carry it
 * between programs through StoredJob. The two tables, kMoves and kCodes, hold the phase rules that
 * mayWrite and phaseOfCode look up. The path checks build on each other, so checkJobPaths runs
 * them in a fixed order and returns the first refusal. No function here keeps state between calls.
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

// request.dpapi as it is stored: the job with its paths as UTF-8 text.
struct StoredJob {
  // Members stay in this order because the designated initializers in stored() must follow it; the
  // key order of the text comes from fields() alone.
  std::string ID;
  std::string Target;
  std::string Candidate;
  std::string Backup;
  std::string Helper;
  std::int64_t OldPID = 0;
  // Unsigned, so the full 64-bit range is kept; a negative number in the text is refused on
  // reading.
  std::uint64_t OldStart = 0;
  std::string OldSHA;
  std::int64_t HelperPID = 0;
  std::int64_t NewPID = 0;
  std::string DeviceID;
  std::string Arch;
  std::int64_t OldBuild = 0;
  // Written as base64, so bytes that are not valid text, zero included, come back unchanged.
  json::Bytes Envelope;
  release::Inventory OldFiles;
  std::string Phase;
  std::string Error;
  // Writing and strict reading both go by this list. A member missing from it is not stored, and
  // its key would be refused as unknown. Only "error" may be left out of the text, when it is
  // empty.
  static constexpr auto fields() {
    return json::fields(
        json::field("id", &StoredJob::ID), json::field("target", &StoredJob::Target),
        json::field("candidate", &StoredJob::Candidate), json::field("backup", &StoredJob::Backup),
        json::field("helper", &StoredJob::Helper), json::field("old_pid", &StoredJob::OldPID),
        json::field("old_start", &StoredJob::OldStart), json::field("old_sha", &StoredJob::OldSHA),
        json::field("helper_pid", &StoredJob::HelperPID),
        json::field("new_pid", &StoredJob::NewPID), json::field("device_id", &StoredJob::DeviceID),
        json::field("arch", &StoredJob::Arch), json::field("old_build", &StoredJob::OldBuild),
        json::field("envelope", &StoredJob::Envelope),
        json::field("old_files", &StoredJob::OldFiles), json::field("phase", &StoredJob::Phase),
        json::field("error", &StoredJob::Error, json::kOmitEmpty));
  }
};

// Named member by member, so that no two fields of one type can trade places.
StoredJob stored(const UpdateJob& j) {
  // A member that exists in both structs but is not named here still compiles and is stored with
  // its default value, so additions belong here, in held() and in fields().
  return {.ID = j.ID,
          .Target = base::fromPath(j.Target),
          .Candidate = base::fromPath(j.Candidate),
          .Backup = base::fromPath(j.Backup),
          .Helper = base::fromPath(j.Helper),
          .OldPID = j.OldPID,
          .OldStart = j.OldStart,
          .OldSHA = j.OldSHA,
          .HelperPID = j.HelperPID,
          .NewPID = j.NewPID,
          .DeviceID = j.DeviceID,
          .Arch = j.Arch,
          .OldBuild = j.OldBuild,
          .Envelope = j.Envelope,
          .OldFiles = j.OldFiles,
          .Phase = j.Phase,
          .Error = j.Error};
}

// Takes the record by value so that the strings, the file list and an envelope of megabytes are
// moved instead of copied.
UpdateJob held(StoredJob s) {
  return {.ID = std::move(s.ID),
          .Target = base::toPath(s.Target),
          .Candidate = base::toPath(s.Candidate),
          .Backup = base::toPath(s.Backup),
          .Helper = base::toPath(s.Helper),
          .OldPID = s.OldPID,
          .OldStart = s.OldStart,
          .OldSHA = std::move(s.OldSHA),
          .HelperPID = s.HelperPID,
          .NewPID = s.NewPID,
          .DeviceID = std::move(s.DeviceID),
          .Arch = std::move(s.Arch),
          .OldBuild = s.OldBuild,
          .Envelope = std::move(s.Envelope),
          .OldFiles = std::move(s.OldFiles),
          .Phase = std::move(s.Phase),
          .Error = std::move(s.Error)};
}

// The checks compare Windows paths as text under the program's own case folding.
std::string textOf(const std::filesystem::path& path) {
  return base::fromPath(path);
}

// Forgives letter case only; trailing separators and dot segments are dealt with by the callers.
bool samePath(std::string_view a, std::string_view b) {
  return base::equalFold(a, b);
}

// A directory given with a trailing separator names the same directory.
std::string_view withoutTrailing(std::string_view dir) {
  while (!dir.empty() && dir.back() == '\\') dir.remove_suffix(1);
  // The result is a view into the argument, so a caller passing a temporary must copy it within
  // the same expression.
  return dir;
}

// "C:\a\b" gives "C:\a"; text without a backslash has no parent and gives an empty view.
std::string_view parentOf(std::string_view path) {
  const auto at = path.rfind('\\');
  return at == std::string_view::npos ? std::string_view{} : path.substr(0, at);
}

// "C:\a\b" gives "b"; text without a backslash is returned whole, and text ending in one gives an
// empty name.
std::string_view nameOf(std::string_view path) {
  const auto at = path.rfind('\\');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// "updates\..\x" passes a prefix test while pointing elsewhere.
bool hasDotSegment(std::string_view path) {
  std::size_t begin = 0;
  // Using <= also visits the empty part after a final separator. For "a\.." the parts are [0,1)
  // "a" and [2,4) "..", which is a hit.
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

// Whatever has no row is refused, including staying in the same phase. The helper and the monitor
// can both leave "swapping" and "starting_new_ui", though with different outcomes;
// "new_ui_started" is left by the monitor alone.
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

// A new failure code that a job may carry needs a row here, or phaseOfCode treats it like the
// codes of the diagnostics record.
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

// Filled by position: phase and code are both strings, so swapping them would compile. The build
// is that of the program being replaced.
UpdateDiagnostic diagnosticOf(const UpdateJob& job) {
  return {job.Phase, job.Error, job.OldBuild};
}

std::string preparationCode(std::uint32_t win32Error) {
  if (win32Error == 0) return std::string(failure::kOperationFailed);
  return std::string(failure::kWin32Prefix) + std::to_string(win32Error);
}

Result<std::string> writeJobText(const UpdateJob& job) {
  return json::canonical(stored(job));
}

Result<UpdateJob> readJobText(std::string_view text) {
  StoredJob job;
  // The half-filled job of a failed decoding is dropped here, so callers get either a complete job
  // or the error.
  if (auto ok = json::detail::decode(text, job, kJobLimits, json::detail::Mode::kStrict); !ok)
    return std::unexpected(ok.error());
  return held(std::move(job));
}

// An unknown phase name matches no row and is refused. The answer changes nothing in the job; the
// caller does the writing.
bool mayWrite(Writer writer, std::string_view from, std::string_view to) {
  return std::ranges::any_of(
      kMoves, [&](const Move& m) { return m.writer == writer && m.from == from && m.to == to; });
}

// Must name exactly the phases that have no row leaving them in kMoves; a change to one needs the
// other.
bool isFinal(std::string_view phaseName) {
  return phaseName == phase::kFailed || phaseName == phase::kRolledBack ||
         phaseName == phase::kRequiresReview || phaseName == phase::kVerified;
}

std::optional<std::string_view> phaseOfCode(std::string_view code) {
  for (const auto& c : kCodes)
    if (c.code == code) return c.phase;
  return std::nullopt;
}

// Writing "preparing" makes this false, so a second start of the helper on the same job is turned
// away.
bool helperTakes(const UpdateJob& job, std::int64_t ownBuild) {
  return job.OldBuild == ownBuild && job.Phase == phase::kPrepared;
}

// In "starting_new_ui" the helper ended without recording whether the launch succeeded, so the
// outcome is unknown. "new_ui_started" without a process id leaves no process to verify and gives
// kNothing, as do final phases and those before the swap.
MonitorStep monitorStep(const UpdateJob& job) {
  if (job.Phase == phase::kSwapping) return MonitorStep::kSettleSwap;
  if (job.Phase == phase::kStartingNewUI) return MonitorStep::kLaunchUnknown;
  if (job.Phase == phase::kNewUIStarted && job.NewPID != 0) return MonitorStep::kVerify;
  return MonitorStep::kNothing;
}

// The path is hashed as given apart from letter case, so those sharing the lock must pass the same
// spelling, trailing separator included.
std::string instanceMutexName(std::string_view profileDir) {
  return "Local\\VELKORAN-Win7-" + protocol::hash(base::toLower(profileDir)).substr(0, 16);
}

std::filesystem::path updateCandidatePath(const std::filesystem::path& installDir,
                                          std::string_view id) {
  // The separator goes first: otherwise the parent of "D:\Apps\App\" would be "D:\Apps\App" and
  // the candidate would land inside the installation.
  std::string out(parentOf(withoutTrailing(textOf(installDir))));
  out += '\\';
  out += kCandidateFolderPrefix;
  out += id;
  out += '\\';
  out += kCandidateFolder;
  return base::toPath(out);
}

Status checkJobLocation(const std::filesystem::path& jobPath,
                        const std::filesystem::path& profileDir) {
  const std::string path = textOf(jobPath);
  const std::string profile(withoutTrailing(textOf(profileDir)));
  // The closing separator keeps a sibling such as "updates-old" from matching the prefix.
  std::string prefix = profile;
  prefix += '\\';
  prefix += storage::kUpdatesDir;
  prefix += '\\';
  const bool below = !profile.empty() && path.size() > prefix.size() &&
                     samePath(std::string_view(path).substr(0, prefix.size()), prefix);
  if (!below || nameOf(path) != storage::kUpdateRequest || hasDotSegment(path))
    return fail(std::string(job_message::kLocation));
  return {};
}

Status checkJobContext(const std::filesystem::path& jobPath,
                       const std::filesystem::path& installDir, const UpdateJob& job) {
  const std::string path = textOf(jobPath);
  // Tying the id to the folder's name refuses a record that was moved into another job's folder.
  if (job.ID.size() != kJobIDLength || job.ID != nameOf(parentOf(path)) ||
      !samePath(textOf(job.Target), withoutTrailing(textOf(installDir))) || job.Arch != kJobArch)
    return fail(std::string(job_message::kContextChanged));
  return {};
}

// Recomputes both directories from the installation and the id and compares them with the record.
// It relies on checkJobContext having tied Target to the installation and checked the id.
Status checkJobBinding(const std::filesystem::path& installDir, const UpdateJob& job) {
  if (!samePath(textOf(job.Backup), textOf(release::besidePath(job.Target, "before", job.ID))) ||
      !samePath(textOf(job.Candidate), textOf(updateCandidatePath(installDir, job.ID))))
    return fail(std::string(job_message::kDirectoryBinding));
  return {};
}

Status checkJobLocations(const std::filesystem::path& jobPath, const UpdateJob& job) {
  const std::string path = textOf(jobPath);
  const std::string target = textOf(job.Target);
  const std::string helperPath = textOf(job.Helper);
  const std::string candidatePath = textOf(job.Candidate);
  // A view into `target`, which therefore has to stay a named string until the last comparison.
  const auto targetParent = parentOf(target);
  const bool helper =
      samePath(parentOf(helperPath), parentOf(path)) && nameOf(helperPath) == kHelperFile;
  // Going up twice skips "candidate" and the job's own folder. The name is compared exactly here,
  // so "Candidate" passes the folded comparison of checkJobBinding but is refused now.
  const bool candidate = nameOf(candidatePath) == kCandidateFolder &&
                         samePath(parentOf(parentOf(candidatePath)), targetParent);
  const bool backup = samePath(parentOf(textOf(job.Backup)), targetParent);
  if (!helper || !candidate || !backup) return fail(std::string(job_message::kLocationsChanged));
  return {};
}

Status checkJobPaths(const std::filesystem::path& jobPath, const std::filesystem::path& profileDir,
                     const std::filesystem::path& installDir, const UpdateJob& job) {
  if (auto ok = checkJobLocation(jobPath, profileDir); !ok) return ok;
  if (auto ok = checkJobContext(jobPath, installDir, job); !ok) return ok;
  if (auto ok = checkJobBinding(installDir, job); !ok) return ok;
  return checkJobLocations(jobPath, job);
}

// Produces the same places that the checks above demand, so a change to the layout has to be made
// on both sides.
JobLayout jobLayout(const std::filesystem::path& profileDir,
                    const std::filesystem::path& installDir, std::string_view id) {
  std::string directory(withoutTrailing(textOf(profileDir)));
  directory += '\\';
  directory += storage::kUpdatesDir;
  directory += '\\';
  directory += id;
  const auto inDirectory = [&](std::string_view name) {
    return base::toPath(directory + '\\' + std::string(name));
  };
  return {base::toPath(directory), inDirectory(storage::kUpdateRequest), inDirectory(kHelperFile),
          updateCandidatePath(installDir, id)};
}

UpdateJob preparedJob(JobInputs in) {
  const JobLayout layout = jobLayout(in.profileDir, in.installDir, in.id);
  UpdateJob job;
  // Backup and the layout need installDir and id, so both are computed before those inputs are
  // moved from. HelperPID, NewPID and Error keep their empty defaults.
  job.Backup = release::besidePath(in.installDir, "before", in.id);
  job.Target = std::move(in.installDir);
  job.Candidate = layout.candidate;
  job.Helper = layout.helper;
  job.ID = std::move(in.id);
  job.OldPID = in.pid;
  job.OldStart = in.start;
  job.OldSHA = std::move(in.programSHA);
  job.DeviceID = std::move(in.deviceID);
  job.Arch = std::string(kJobArch);
  job.OldBuild = in.build;
  job.Envelope.data = std::move(in.envelope);
  job.OldFiles = std::move(in.installed);
  job.Phase = std::string(phase::kPrepared);
  return job;
}

}  // namespace velkoran::update
