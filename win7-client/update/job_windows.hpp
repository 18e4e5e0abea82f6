// The update job on Windows: reading it with every check, writing it with its
// diagnostics, the processes that hand it on, and the rollback guard.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "security/core/error.hpp"
#include "win7-client/base/handles_windows.hpp"
#include "win7-client/update/job.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::update {

namespace job_message {
inline constexpr std::string_view kProcessTime = "process time unavailable";
inline constexpr std::string_view kProcessPath = "process path unavailable";
inline constexpr std::string_view kAbsoluteProfile = "absolute updater profile required";
inline constexpr std::string_view kCwdInsideInstallation = "update cwd inside installation";
}  // namespace job_message

// The two folders every job is bound to.
struct UpdatePlaces {
  std::filesystem::path profile;  // its "updates" folder holds the jobs
  std::filesystem::path install;  // the program folder a job replaces
};

// This user's profile and installation directories.
Result<UpdatePlaces> userUpdatePlaces();

// The floor stored in the profile (3 at least).
std::int64_t floorIn(const std::filesystem::path& profile);

struct ReadJob {
  UpdateJob job;
  release::Release release;
};

// Every check of a job in order; `key` null is the built-in release key, `now`
// in Unix seconds.
Result<ReadJob> readJob(const std::filesystem::path& jobPath, const UpdatePlaces& places,
                        const release::ReleaseKey* key, std::int64_t now);
Result<ReadJob> readJob(const std::filesystem::path& jobPath);

// The record as it stands, without the checks of readJob.
Result<UpdateJob> loadJob(const std::filesystem::path& jobPath);

// Saves the job, then its diagnostics in `profile` (a failure of the latter
// is ignored: the job itself carries the outcome).
Status writeJob(const std::filesystem::path& jobPath, const UpdateJob& job,
                const std::filesystem::path& profile);
void saveDiagnostic(const std::filesystem::path& profile, const UpdateDiagnostic& diagnostic);

// One process's hold on a job: it writes only the moves that are its own.
struct JobWriter {
  std::filesystem::path path;
  UpdatePlaces places;
  UpdateJob job;
  Writer writer;

  // Sets the phase and code and writes the job; false when the move is not
  // this writer's or the write failed.
  bool record(std::string_view phase, std::string_view code = {});
};

// Two paths to the same place, compared as Windows compares them.
bool samePlace(const std::filesystem::path& a, const std::filesystem::path& b);

// The client program in the job's installation directory.
std::filesystem::path installedProgram(const UpdateJob& job);

// Starts whatever client stands in the installation now, with no arguments,
// so that the user is never left without one.
void startInstalled(const JobWriter& writer);

// A process opened for waiting and asking; the caller owns the handle.
struct ProcInfo {
  base::UniqueKernelHandle handle;
  std::uint64_t start = 0;  // creation time, Windows file time
  std::filesystem::path program;
};
Result<ProcInfo> procInfo(DWORD pid);
bool alive(DWORD pid);

// What `detached` runs: the program, its command line, and a working folder
// outside the installation so that no helper holds that folder open.
struct DetachedCommand {
  std::filesystem::path program;
  std::u16string line;
  std::filesystem::path directory;
};
Result<DetachedCommand> detachedCommand(const std::filesystem::path& program,
                                        std::span<const std::u16string> arguments,
                                        const UpdatePlaces& places);

// Starts the command outliving this process: no console, its own process
// group, out of any job, standard handles on the null device and no other
// handle inherited. Returns the process id without waiting.
Result<DWORD> detached(const DetachedCommand& command);
Result<DWORD> detached(const std::filesystem::path& program,
                       std::span<const std::u16string> arguments, const UpdatePlaces& places);

// The client's single-instance mutex, created by us only when no client of
// this profile runs; holding it keeps one from starting. Invalid when not
// acquired.
base::UniqueKernelHandle takeRollbackGuard(const std::filesystem::path& profile);

}  // namespace velkoran::update
