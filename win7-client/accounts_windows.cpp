#include <windows.h>

#include <string>

#include "win7-client/accounts.hpp"
#include "win7-client/profile_layout.hpp"
#include "win7-client/records.hpp"
#include "win7-client/startup.hpp"

namespace velkoran::accounts {
namespace {

Result<std::filesystem::path> localAppData() {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) return fail(std::string(startup::message::kNoUserDirectory));
    if (n < value.size()) {
      value.resize(n);
      return std::filesystem::path(value);
    }
    value.resize(n);
  }
}

}  // namespace

Result<std::filesystem::path> profileRoot() {
  auto base = localAppData();
  if (!base) return base;
  return *base / profile::kProfileDirName;
}

Result<std::filesystem::path> installedDir() {
  auto base = localAppData();
  if (!base) return base;
  return *base / profile::kProgramsDir / profile::kInstallDirName;
}

Result<std::filesystem::path> activeAccountRoot(const std::filesystem::path& profileDir) {
  auto choice = records::loadPrivate(profileDir / profile::kActiveAccount);
  if (!choice) {
    if (choice.error().kind == ErrorKind::kNotFound) return profileDir;
    return std::unexpected(choice.error());
  }
  return storeFromChoice(profileDir, *choice);
}

}  // namespace velkoran::accounts
