/*
 * Gathers the report's facts from Windows and from records on disk. Both record readers share one
 * helper that turns a failed load into an empty object, so an unreadable record leaves the rest of
 * the report intact.
 */
#include "win7-client/relay/status_windows.hpp"

#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::relay {
namespace {

json::Value tableOrEmpty(const std::filesystem::path& path) {
  auto record = storage::loadPrivate(path);
  return record && record->is_object() ? std::move(*record) : json::Value::object();
}

// Compares folders, ignoring letter case; the executable's own file name plays no part. If either
// path is unknown, the answer is no.
bool runsInstalledCopy() {
  const auto installed = service::installedDir();
  const auto exe = base::executablePath();
  if (!installed || exe.empty()) return false;
  return base::equalFold(base::fromPath(exe.parent_path()), base::fromPath(*installed));
}

}  // namespace

// The name only changes with a restart of Windows; asking costs a fifth of a
// status command's time under Wine.
std::string SystemStatusSources::hostName() const {
  // Whatever the first call returns, an empty name included, stays for the life of the process.
  static const std::string name = base::hostName();
  return name;
}

std::string SystemStatusSources::osVersion() const {
  return base::windowsVersion();
}

bool SystemStatusSources::installedCopy() const {
  return runsInstalledCopy();
}

json::Value SystemStatusSources::updateDiagnostic() const {
  return tableOrEmpty(profileDir_ / storage::kUpdateDiagnostic);
}

json::Value SystemStatusSources::fileSelfCheck() const {
  return tableOrEmpty(activeStore_() / storage::kFileSelfCheck);
}

}  // namespace velkoran::relay
