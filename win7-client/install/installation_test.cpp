/*
 * Checks the two decisions behind an installation: which installed client may be replaced, and
 * which signed envelope counts as the local set. Digests are plain strings and envelopes are
 * signed with test keys, so no program files are needed. In the tables a case differs from an
 * accepted one in the point it names, which ties a refusal to that point.
 */
#include "win7-client/install/installation.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "win7-client/release/signer_test.hpp"

namespace velkoran::install {
namespace {

using namespace release::signing;

// Four different fill characters, so a match can come from one source only: the release's client,
// its launcher or one known build.
const std::string kReleaseClient(64, 'c');
const std::string kReleaseLauncher(64, 'd');
const std::string kKnownA(64, '1');
const std::string kKnownB(64, '2');

// The launcher is always included, so that a case can show its digest does not stand in for the
// client's. Only the digests matter to the decision, not the sizes.
release::Release releaseWithClient(std::string sha) {
  release::Release r;
  r.Files[std::string(release::kClientFile)] = {70'000, std::move(sha)};
  r.Files[std::string(release::kLauncherFile)] = {70'000, kReleaseLauncher};
  return r;
}

TEST(KnownBuild, ReplaceableOnlyWhenTheInstalledClientIsTheReleaseOrAKnownBuild) {
  const std::vector<std::string_view> known = {kKnownA, kKnownB};
  // Refusals include near misses: upper-case 'C' against the release's 'c', and 63 digits instead
  // of 64. Both must fail because the comparison is exact.
  const struct {
    const char* what;
    std::string installed;
    release::Release release;
    bool replaceable;
  } cases[] = {
      {"the release's own client", kReleaseClient, releaseWithClient(kReleaseClient), true},
      {"the first known build", kKnownA, releaseWithClient(kReleaseClient), true},
      {"the last known build", kKnownB, releaseWithClient(kReleaseClient), true},
      {"an unknown build", std::string(64, 'e'), releaseWithClient(kReleaseClient), false},
      {"the release's launcher is not its client", kReleaseLauncher,
       releaseWithClient(kReleaseClient), false},
      {"a known digest in upper case", std::string(64, 'C'), releaseWithClient(kReleaseClient),
       false},
      {"a known digest cut short", kKnownA.substr(0, 63), releaseWithClient(kReleaseClient), false},
      // A release without a client file proves nothing about the installed one.
      {"an empty digest against a release without a client", "", release::Release{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(replaceableInstalledCopy(c.installed, c.release, known), c.replaceable);
  }
}

TEST(KnownBuild, TheBuildSettingsEightDigestsAreKnown) {
  const release::Release release = releaseWithClient(kReleaseClient);
  // Uses the overload without a list, which reads the digests from the build settings itself.
  for (const std::string_view digest : settings::kKnownBuildDigests)
    EXPECT_TRUE(replaceableInstalledCopy(digest, release)) << digest;
  // Guards against an overload that accepts everything, which the loop alone would not notice.
  EXPECT_FALSE(replaceableInstalledCopy(std::string(64, 'f'), release));
}

// The local envelope: VerifyRelease's checks for this build, and no newer one.
TEST(LocalEnvelope, OnlyThisVeryBuildIsALocalSignedSet) {
  // `change` edits the release before it is signed, so its signature fits the edited text and the
  // refusal comes from the field. In the last case the release is unchanged and only the signing
  // key is wrong.
  const struct {
    const char* what;
    std::function<void(json::Value&)> change;
    const SigningKey* by;
    const char* error;  // null: accepted
  } cases[] = {
      {"build 11", [](json::Value&) {}, &signer(), nullptr},
      {"build 12", [](json::Value& r) { r["build"] = 12; }, &signer(),
       "Версия пакета не совпадает с запущенным клиентом"},
      {"build 10", [](json::Value& r) { r["build"] = 10; }, &signer(),
       "incompatible or expired release"},
      {"another architecture", [](json::Value& r) { r["arch"] = "x86"; }, &signer(),
       "incompatible or expired release"},
      {"another key", [](json::Value&) {}, &otherSigner(), "release signature rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::Value release = goodRelease();
    // Has to come before the change, or it would overwrite the builds 12 and 10 set by the cases.
    release["build"] = settings::kBuild;
    c.change(release);
    const auto checked =
        checkLocalEnvelope(signedRelease(release.dump(), *c.by), kFloor, &releaseKey(), kNow);
    // The error text shows which check refused: the mismatch message comes from checkLocalEnvelope
    // itself, the English ones from verifyRelease.
    if (c.error == nullptr) {
      ASSERT_TRUE(checked) << checked.error().text;
      EXPECT_EQ(checked->Build, settings::kBuild);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
}

// The same release passes above with kFloor. Here the floor is one above its build, so even the
// running build's own set is refused.
TEST(LocalEnvelope, AFloorAboveThisBuildRefusesIt) {
  json::Value release = goodRelease();
  release["build"] = settings::kBuild;
  const auto checked =
      checkLocalEnvelope(signedRelease(release.dump()), settings::kBuild + 1, &releaseKey(), kNow);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "incompatible or expired release");
}

}  // namespace
}  // namespace velkoran::install
