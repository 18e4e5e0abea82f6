/*
 * Gives the portable self-check real Windows folders, files and sealed records, and answers
 * whether a store has passed. selfCheckSystem() bundles the callbacks; runFileSelfCheck() uses
 * them on the caller's thread, startFileSelfCheck() on a detached one. The record file in the
 * account folder links a run to the gate: the run saves it and fileSelfCheckPassed() reads it
 * back. Both sides take kClientId as the version, so a new build has to pass again.
 */
#include "win7-client/files/selfcheck_windows.hpp"

#include <windows.h>

#include <thread>

#include "build_settings.hpp"
#include "win7-client/base/handles_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/win32_error_windows.hpp"
#include "win7-client/files/selfcheck.hpp"
#include "win7-client/files/store_windows.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::files {
namespace {

namespace fs = std::filesystem;

// On failure only the error goes out, so a caller never sees a partly filled record.
template <class Record>
Result<Record> load(const fs::path& path) {
  Record record;
  if (auto loaded = storage::loadRecord(path, record); !loaded)
    return std::unexpected(loaded.error());
  return record;
}

Result<std::string> createFixtureFolder() {
  std::wstring temp(MAX_PATH + 1, L'\0');
  const DWORD n = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  // On success n is the length without the terminating null; when the buffer is too small it is
  // the size needed, so a larger n means there is no path to use.
  if (n == 0 || n > temp.size()) return fail("no temporary directory");
  temp.resize(n);
  const fs::path folder =
      fs::path(temp) / base::toPath("Velkoran-file-check-" + storage::randomID());
  // Fails when the folder already exists, so a run never takes over someone else's folder.
  if (!CreateDirectoryW(folder.c_str(), nullptr))
    return std::unexpected(base::systemError("create", folder, GetLastError()));
  return base::fromPath(folder);
}

Result<std::string> createProbe(std::string_view directory) {
  const fs::path probe =
      base::toPath(directory) / base::toPath("file-protection-check-" + storage::randomID());
  // CREATE_NEW refuses an existing file. The handle closes on return, so this exclusive open
  // cannot be what later blocks the guard.
  base::UniqueFile file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(base::systemError("create", probe, GetLastError()));
  DWORD written = 0;
  if (!WriteFile(file.get(), files::kProbeContent.data(),
                 static_cast<DWORD>(files::kProbeContent.size()), &written, nullptr) ||
      written != files::kProbeContent.size()) {
    // Read before the clean-up, whose calls may overwrite the thread's last error.
    const DWORD code = GetLastError();
    // The file was opened without sharing, so it cannot be deleted until this handle is closed.
    file.reset();
    DeleteFileW(probe.c_str());
    return std::unexpected(base::systemError("write", probe, code));
  }
  return base::fromPath(probe);
}

files::SelfCheckSystem selfCheckSystem(const fs::path& accountRoot) {
  // Copied into the callbacks, which therefore do not depend on the caller's path.
  const fs::path record = accountRoot / storage::kFileSelfCheck;
  return {
      nativeGuard(),
      std::string(settings::kClientId),
      [record] { return load<files::SelfCheckRecord>(record); },
      [record](const files::SelfCheckRecord& done) { return storage::saveRecord(record, done); },
      createFixtureFolder,
      [](std::string_view path, const files::TrashRecord& trashed) {
        return storage::saveRecord(base::toPath(path), trashed);
      },
      [](std::string_view path) { return load<files::TrashRecord>(base::toPath(path)); },
      createProbe,
      [] { return storage::randomID(); },
  };
}

}  // namespace

void runFileSelfCheck(const fs::path& accountRoot, std::string_view deviceId) {
  const auto system = selfCheckSystem(accountRoot);
  files::fileSelfCheck(system, base::fromPath(accountRoot), deviceId);
}

void startFileSelfCheck(const fs::path& accountRoot, std::string deviceId) {
  // The thread may outlive the caller, so it owns its path and id.
  std::thread([accountRoot, deviceId = std::move(deviceId)] {
    runFileSelfCheck(accountRoot, deviceId);
  }).detach();
}

bool fileSelfCheckPassed(const fs::path& accountRoot) {
  return files::fileSelfCheckReady(
      load<files::SelfCheckRecord>(accountRoot / storage::kFileSelfCheck), settings::kClientId);
}

}  // namespace velkoran::files
