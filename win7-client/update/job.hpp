// The update job: the one record that the preparing client, the apply helper
// and the monitor hand to each other, its phases and who may write them, the
// diagnostics record, and the checks of a job that need no file system.
//
// The file reading, writing and the process helpers are the Windows side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/record.hpp"
#include "win7-client/release/manifest.hpp"
#include "win7-client/release/owned_directory.hpp"
#include "win7-client/storage/profile_layout.hpp"

namespace velkoran::update {

inline constexpr std::string_view kHelperFile = "apply-helper.exe";
inline constexpr std::string_view kCandidateFolderPrefix = "VelkoranWin7-";
inline constexpr std::string_view kCandidateFolder = "candidate";
inline constexpr std::size_t kJobIDLength = 32;
inline constexpr std::string_view kJobArch = "x64";

// Phases of a job, and the phases of preparation and validation that appear
// only in the diagnostics record.
namespace phase {
inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kReadyToClose = "ready_to_close";
inline constexpr std::string_view kSwapping = "swapping";
inline constexpr std::string_view kStartingNewUI = "starting_new_ui";
inline constexpr std::string_view kNewUIStarted = "new_ui_started";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kRolledBack = "rolled_back";
inline constexpr std::string_view kRequiresReview = "requires_review";
inline constexpr std::string_view kVerified = "verified_after_updater_exit";

inline constexpr std::string_view kPreflight = "preflight";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kArchiveVerification = "archive_verification";
inline constexpr std::string_view kLaunchHelper = "launch_helper";
inline constexpr std::string_view kWaitHelper = "wait_helper";
inline constexpr std::string_view kHelperValidationFailed = "helper_validation_failed";
}  // namespace phase

// Failure codes of a job (its Error) and of the diagnostics record.
namespace failure {
inline constexpr std::string_view kCandidateParent = "candidate_parent";
inline constexpr std::string_view kOldFilesChanged = "old_files_changed";
inline constexpr std::string_view kCandidateChanged = "candidate_changed";
inline constexpr std::string_view kOldProcessMissing = "old_process_missing";
inline constexpr std::string_view kOldProcessChanged = "old_process_changed";
inline constexpr std::string_view kMonitorLaunchFailed = "monitor_launch_failed";
inline constexpr std::string_view kMonitorNotReady = "monitor_not_ready";
inline constexpr std::string_view kOldUIDidNotExit = "old_ui_did_not_exit";
inline constexpr std::string_view kUncertainAISend = "uncertain_ai_send";
inline constexpr std::string_view kSwapFailed = "swap_failed";
inline constexpr std::string_view kNewUILaunchFailed = "new_ui_launch_failed";
inline constexpr std::string_view kInterruptedSwap = "interrupted_swap";
inline constexpr std::string_view kInterruptedSwapNotReconciled = "interrupted_swap_not_reconciled";
inline constexpr std::string_view kAnotherUIPresent = "another_ui_present";
inline constexpr std::string_view kLaunchOutcomeUnknown = "launch_outcome_unknown";
inline constexpr std::string_view kNewUINotReady = "new_ui_not_ready";
inline constexpr std::string_view kNewUINotVerified = "new_ui_not_verified_no_forced_stop";
inline constexpr std::string_view kFloorCommitFailed = "floor_commit_failed";

inline constexpr std::string_view kInvalidUpdateContext = "invalid_update_context";
inline constexpr std::string_view kOperationFailed = "operation_failed";
inline constexpr std::string_view kWin32Prefix = "win32_";
}  // namespace failure

// The messages of readJob.
namespace job_message {
inline constexpr std::string_view kLocation = "update request location";
inline constexpr std::string_view kContextChanged = "update context changed";
inline constexpr std::string_view kDirectoryBinding = "update directory binding";
inline constexpr std::string_view kLocationsChanged = "update locations changed";
inline constexpr std::string_view kHelperChanged = "update helper changed";
}  // namespace job_message

// The job as the programs hold it; its record (request.dpapi) keeps the
// paths as UTF-8 text, converted only by writeJobText and readJobText.
struct UpdateJob {
  std::string ID;
  std::filesystem::path Target;
  std::filesystem::path Candidate;
  std::filesystem::path Backup;
  std::filesystem::path Helper;
  std::int64_t OldPID = 0;
  std::uint64_t OldStart = 0;  // Windows file time of the preparing process
  std::string OldSHA;
  std::int64_t HelperPID = 0;
  std::int64_t NewPID = 0;
  std::string DeviceID;
  std::string Arch;
  std::int64_t OldBuild = 0;
  json::Bytes Envelope;
  release::Inventory OldFiles;
  std::string Phase;
  std::string Error;
};

// update-diagnostic.dpapi.
struct UpdateDiagnostic {
  std::string Phase;
  std::string Code;
  std::int64_t Build = 0;
  static constexpr auto fields() {
    return json::fields(json::field("phase", &UpdateDiagnostic::Phase),
                        json::field("code", &UpdateDiagnostic::Code),
                        json::field("build", &UpdateDiagnostic::Build));
  }
};

// monitor-ready.dpapi: the apply helper as the monitor saw it.
struct MonitorReady {
  std::int64_t HelperPID = 0;
  static constexpr auto fields() {
    return json::fields(json::field("helper_pid", &MonitorReady::HelperPID));
  }
};

// window-ready.dpapi: the new window's own account of its start.
struct WindowReady {
  std::int64_t PID = 0;
  std::int64_t Build = 0;
  std::string DeviceID;
  std::int64_t Window = 0;  // its main window's handle
  static constexpr auto fields() {
    return json::fields(json::field("pid", &WindowReady::PID),
                        json::field("build", &WindowReady::Build),
                        json::field("device_id", &WindowReady::DeviceID),
                        json::field("window", &WindowReady::Window));
  }
};

// What writeJob keeps beside every job it writes.
UpdateDiagnostic diagnosticOf(const UpdateJob& job);

// The code of a failed preparation: "win32_" and the number, or
// "operation_failed" when the failure carries no Windows error (0).
std::string preparationCode(std::uint32_t win32Error);

// The job's text, keys in declared order. Fails only if the record has no
// canonical text.
Result<std::string> writeJobText(const UpdateJob& job);

// Strict: every key declared, every value of its type and width, no repeated
// key. Larger than the protocol's bound so that an envelope of the largest
// allowed size fits. A refusal keeps the JSON layer's code.
Result<UpdateJob> readJobText(std::string_view text);

// --- Phases ----------------------------------------------------------------

enum class Writer { kClient, kHelper, kMonitor };

// Whether `writer` may move a job from phase `from` to phase `to`. A job that
// does not exist yet has the phase "".
bool mayWrite(Writer writer, std::string_view from, std::string_view to);

bool isFinal(std::string_view phaseName);

// The one phase a job can carry with this failure code; none for a code that
// no job carries (including those of the diagnostics record only).
std::optional<std::string_view> phaseOfCode(std::string_view code);

// The apply helper takes only a job that no helper has taken yet.
bool helperTakes(const UpdateJob& job, std::int64_t ownBuild);

// What the monitor does once the helper has ended, by the phase it left.
enum class MonitorStep { kNothing, kSettleSwap, kLaunchUnknown, kVerify };
MonitorStep monitorStep(const UpdateJob& job);

// --- Checks of readJob that need no file system ----------------------------

// Windows paths, backslash-separated; `jobPath` already made absolute.
// Steps 1, 3, 5 and 7 of readJob, in that order, each with its message.
// Paths are compared ignoring letter case; names ("request.dpapi",
// "apply-helper.exe", "candidate") and the id exactly.
Status checkJobLocation(const std::filesystem::path& jobPath,
                        const std::filesystem::path& profileDir);
Status checkJobContext(const std::filesystem::path& jobPath,
                       const std::filesystem::path& installDir, const UpdateJob& job);
Status checkJobBinding(const std::filesystem::path& installDir, const UpdateJob& job);
Status checkJobLocations(const std::filesystem::path& jobPath, const UpdateJob& job);

// All four in readJob's order; the file steps (safeDir, load, VerifyRelease,
// helper digest) sit between them on the Windows side.
Status checkJobPaths(const std::filesystem::path& jobPath, const std::filesystem::path& profileDir,
                     const std::filesystem::path& installDir, const UpdateJob& job);

// The client's single-instance lock, which is also the monitor's rollback
// guard: "Local\VELKORAN-Win7-" and 16 hex digits of the lower-cased
// profile path.
std::string instanceMutexName(std::string_view profileDir);

// The update candidate for a job: the installation directory's parent,
// "VelkoranWin7-" + id, "candidate".
std::filesystem::path updateCandidatePath(const std::filesystem::path& installDir,
                                          std::string_view id);

// --- Preparing a job ---------------------------------------------------------

// Where the preparing client lays out job `id`: in the profile the folder
// that holds the record and the helper, beside the installation the candidate.
struct JobLayout {
  std::filesystem::path directory;  // "updates" + id
  std::filesystem::path request;
  std::filesystem::path helper;
  std::filesystem::path candidate;
};
JobLayout jobLayout(const std::filesystem::path& profileDir,
                    const std::filesystem::path& installDir, std::string_view id);

// What the preparing client knows once the candidate and the helper stand.
struct JobInputs {
  std::string id;
  std::filesystem::path profileDir;
  std::filesystem::path installDir;
  std::int64_t pid = 0;
  std::uint64_t start = 0;  // the running process's creation, Windows file time
  std::string programSHA;   // of the running program, which the helper copies
  std::string deviceID;
  std::int64_t build = 0;
  std::string envelope;
  release::Inventory installed;
};

// The job in phase "prepared", laid out as jobLayout says.
UpdateJob preparedJob(JobInputs inputs);

}  // namespace velkoran::update
