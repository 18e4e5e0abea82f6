// The new window's part in an update: it proves that the job installed this
// very program and tells the monitor where its window is.
#include "build_settings.hpp"
#include "win7-client/release/owned_directory.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/update/roles_windows.hpp"

namespace velkoran::update {

Status readWindowUpdate(const std::filesystem::path& jobPath, const WindowStart& start) {
  const auto read = readJob(jobPath);
  if (!read || read->release.Build != settings::kBuild ||
      read->release.Version != settings::kVersion)
    return fail(std::string(message::kUpdateContextUnconfirmed));
  if (auto ok = release::verifyPair(read->job.Target, read->release); !ok) return ok;
  if (start.confirmed) start.confirmed();
  return storage::saveRecord(
      jobPath.parent_path() / storage::kWindowReady,
      WindowReady{GetCurrentProcessId(), settings::kBuild, start.deviceId,
                  static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(start.window))});
}

}  // namespace velkoran::update
