/*
 * Decides whether a local signed release belongs to this build and whether an installed copy may
 * be replaced. It works only on values passed in and on the build settings, so callers do the
 * reading and copying.
 */
#include "win7-client/install/installation.hpp"

#include <algorithm>
#include <vector>

#include "build_settings.hpp"

namespace velkoran::install {
namespace {

constexpr std::string_view kArch = "x64";

}  // namespace

Result<release::Release> checkLocalEnvelope(std::string_view envelope, std::int64_t floor,
                                   const release::ReleaseKey* key, std::int64_t now) {
  // Signature, architecture, floor and expiry failures come back with verifyRelease's own error
  // text.
  auto release = release::verifyRelease(envelope, kArch, settings::kBuild, floor, key, now);
  if (!release) return release;
  // VerifyRelease admits newer builds; a local set must be this very one.
  if (release->Build != settings::kBuild) return fail(std::string(message::kPackageBuildMismatch));
  return release;
}

bool replaceableInstalledCopy(std::string_view installedSha, const release::Release& release,
                              std::span<const std::string_view> knownBuilds) {
  const auto client = release.Files.find(std::string(release::kClientFile));
  // The lookup is tested before the digest is read, so a release without a client file leaves the
  // decision to the known builds.
  if (client != release.Files.end() && installedSha == client->second.SHA) return true;
  // Digests are compared as exact text, so letter case and length matter.
  return std::ranges::find(knownBuilds, installedSha) != knownBuilds.end();
}

bool replaceableInstalledCopy(std::string_view installedSha, const release::Release& release) {
  return replaceableInstalledCopy(installedSha, release, settings::kKnownBuildDigests);
}

}  // namespace velkoran::install
