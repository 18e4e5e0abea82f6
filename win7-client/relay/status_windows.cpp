/*
 * Builds a StatusSources whose callbacks look each fact up when they are called, not when the
 * struct is made. The host name is kept after its first lookup, while the stored records and the
 * install check are read anew on every call.
 */
#include "win7-client/relay/status_windows.hpp"

#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::relay {
namespace {

// A record that fails to load and one that is not a JSON object both become an empty object, so
// the report can't tell the two apart.
json::Value tableOrEmpty(const std::filesystem::path& path) {
  auto record = storage::loadPrivate(path);
  return record && record->is_object() ? std::move(*record) : json::Value::object();
}

// Compares directories only, ignoring case; an unknown install directory or executable path counts
// as not installed.
bool runsInstalledCopy() {
  const auto installed = service::installedDir();
  const auto exe = base::executablePath();
  if (!installed || exe.empty()) return false;
  return base::equalFold(base::fromPath(exe.parent_path()), base::fromPath(*installed));
}

}  // namespace

StatusSources systemStatusSources(std::filesystem::path profileDir,
                                        std::function<std::filesystem::path()> activeStore) {
  StatusSources sources;
  // The name only changes with a restart of Windows; asking costs a fifth of
  // a status command's time under Wine.
  sources.hostName = [] {
    static const std::string name = base::hostName();
    return name;
  };
  sources.osVersion = base::windowsVersion;
  sources.installedCopy = runsInstalledCopy;
  sources.updateDiagnostic = [profileDir] {
    return tableOrEmpty(profileDir / storage::kUpdateDiagnostic);
  };
  sources.fileSelfCheck = [activeStore = std::move(activeStore)] {
    return tableOrEmpty(activeStore() / storage::kFileSelfCheck);
  };
  return sources;
}

}  // namespace velkoran::relay
