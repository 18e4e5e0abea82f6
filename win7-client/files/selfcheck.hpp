// The file engine proves itself on this PC before any file command runs: the
// whole engine once on a throw-away folder, then the guard's two promises
// checked directly (a pinned folder cannot be renamed; a file in the profile
// cannot be opened). The outcome is a sealed record per store and build.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/error.hpp"
#include "security/core/record.hpp"
#include "win7-client/files/guard.hpp"
#include "win7-client/files/roots.hpp"

namespace velkoran::files {

namespace message {
inline constexpr std::string_view kSelfCheckNotReady = "native_file_selfcheck_not_ready";
}  // namespace message

// The 34 bytes every run writes, reads, copies, moves, trashes and restores.
inline constexpr std::string_view kFixtureContent = "VELKORAN neutral native file check";
// The 26 bytes of the file the guard must refuse to open in the profile.
inline constexpr std::string_view kProbeContent = "neutral protection fixture";
inline constexpr std::string_view kFixtureRootName = "Isolated native check";

// The sealed "file-selfcheck.dpapi" of a store.
struct SelfCheckRecord {
  std::string version;
  std::string deviceId;
  bool passed = false;
  bool isolated = true;
  std::map<std::string, bool> checks;  // one key per step that passed
  std::string code;                    // of the first failed step
  std::vector<std::string> operations;  // only when passed
  static constexpr auto fields() {
    return json::fields(json::field("version", &SelfCheckRecord::version),
                        json::field("device_id", &SelfCheckRecord::deviceId),
                        json::field("passed", &SelfCheckRecord::passed),
                        json::field("isolated_native_files", &SelfCheckRecord::isolated),
                        json::field("checks", &SelfCheckRecord::checks),
                        json::field("code", &SelfCheckRecord::code),
                        json::field("operations", &SelfCheckRecord::operations,
                                    json::kOmitEmpty));
  }
};

// What a run needs besides the guard: the record, a fresh folder in the
// temporary directory, sealed trash records in that folder, the probe file
// in the store directory, and fresh random identifiers.
struct SelfCheckSystem {
  const NativeGuard& guard;  // protecting the profile as the client's own guard does
  std::string version;       // this build's client version
  std::function<Result<SelfCheckRecord>()> loadRecord;
  std::function<Status(const SelfCheckRecord&)> saveRecord;
  std::function<Result<std::string>()> createFixtureFolder;
  std::function<Status(std::string_view path, const TrashRecord&)> sealTrash;
  std::function<Result<TrashRecord>(std::string_view path)> unsealTrash;
  // Creates the probe file in the directory with kProbeContent; its path.
  std::function<Result<std::string>(std::string_view directory)> createProbe;
  std::function<std::string()> randomID;
};

// Runs the check unless this build already passed in this store, and saves
// the record on every way out of a run. Runs are serialised.
void fileSelfCheck(const SelfCheckSystem& system, std::string_view storeDirectory,
                   std::string_view deviceId);

// The gate of every file command: this build's record says it passed.
bool fileSelfCheckReady(const Result<SelfCheckRecord>& loaded, std::string_view version);

}  // namespace velkoran::files
