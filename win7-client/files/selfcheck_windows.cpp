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

namespace velkoran::win {
namespace {

namespace fs = std::filesystem;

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
  if (n == 0 || n > temp.size()) return fail("no temporary directory");
  temp.resize(n);
  const fs::path folder = fs::path(temp) / text::toPath("Velkoran-file-check-" + storage::randomID());
  if (!CreateDirectoryW(folder.c_str(), nullptr))
    return std::unexpected(systemError("create", folder, GetLastError()));
  return text::fromPath(folder);
}

Result<std::string> createProbe(std::string_view directory) {
  const fs::path probe =
      text::toPath(directory) / text::toPath("file-protection-check-" + storage::randomID());
  UniqueFile file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(systemError("create", probe, GetLastError()));
  DWORD written = 0;
  if (!WriteFile(file.get(), files::kProbeContent.data(),
                 static_cast<DWORD>(files::kProbeContent.size()), &written, nullptr) ||
      written != files::kProbeContent.size()) {
    const DWORD code = GetLastError();
    file.reset();
    DeleteFileW(probe.c_str());
    return std::unexpected(systemError("write", probe, code));
  }
  return text::fromPath(probe);
}

files::SelfCheckSystem selfCheckSystem(const fs::path& accountRoot) {
  const fs::path record = accountRoot / storage::kFileSelfCheck;
  return {
      nativeGuard(),
      std::string(settings::kClientId),
      [record] { return load<files::SelfCheckRecord>(record); },
      [record](const files::SelfCheckRecord& done) { return storage::saveRecord(record, done); },
      createFixtureFolder,
      [](std::string_view path, const files::TrashRecord& trashed) {
        return storage::saveRecord(text::toPath(path), trashed);
      },
      [](std::string_view path) { return load<files::TrashRecord>(text::toPath(path)); },
      createProbe,
      [] { return storage::randomID(); },
  };
}

}  // namespace

void runFileSelfCheck(const fs::path& accountRoot, std::string_view deviceId) {
  const auto system = selfCheckSystem(accountRoot);
  files::fileSelfCheck(system, text::fromPath(accountRoot), deviceId);
}

void startFileSelfCheck(const fs::path& accountRoot, std::string deviceId) {
  std::thread([accountRoot, deviceId = std::move(deviceId)] {
    runFileSelfCheck(accountRoot, deviceId);
  }).detach();
}

bool fileSelfCheckPassed(const fs::path& accountRoot) {
  return files::fileSelfCheckReady(
      load<files::SelfCheckRecord>(accountRoot / storage::kFileSelfCheck), settings::kClientId);
}

}  // namespace velkoran::win
