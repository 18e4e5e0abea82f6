#include "win7-client/install/launcher_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include "win7-client/base/com_windows.hpp"
#include "win7-client/release/owned_directory.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::install {

std::intptr_t shellRunAs(const std::filesystem::path& program,
                         const std::filesystem::path& directory) {
  // The elevation prompt may be served through COM.
  const base::ComApartment com;
  // The result is an HINSTANCE only for compatibility; it holds a code.
  return reinterpret_cast<std::intptr_t>(ShellExecuteW(
      nullptr, L"runas", program.c_str(), nullptr, directory.c_str(), SW_SHOWNORMAL));
}

Status elevateFixedClient(const std::filesystem::path& folder, std::string_view launcherDigest,
                          const RunAsAdministrator& runAs) {
  const std::filesystem::path program = folder / std::string(release::kClientFile);
  const DWORD attributes = GetFileAttributesW(program.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return fail(std::string(message::kNoClientBesideLauncher));
  // No released program is larger, so a longer file cannot match the digest.
  const auto read = release::digestBounded(program, release::kMaxProgramFileBytes);
  if (!read) return std::unexpected(read.error());
  if (launcherDigest.size() != 64 || read->SHA != launcherDigest)
    return fail(std::string(message::kClientDigestMismatch));
  if (runAs(program, folder) <= 32) return fail(std::string(message::kElevationDeclined));
  return {};
}

}  // namespace velkoran::install
