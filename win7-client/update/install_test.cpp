/*
 * Tests the decisions and text building behind an installation: which installed client may be
 * replaced, which signed envelope counts as this very build, and how a child's command line and
 * environment block are put together. The functions under test get their inputs as arguments,
 * including the key, floor and time for envelopes. Most tests are tables run through one loop, so
 * a new case is usually a new row. Release fixtures and signing keys come from the shared signer
 * header.
 */
#include "win7-client/update/install.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "win7-client/update/release_signer_test.hpp"

namespace velkoran::update {
namespace {

using namespace signing;

// 64 characters is the length of a SHA-256 digest in hex. This one uses a letter because the
// upper-case row needs a digest that changes with case; one made of digits would still match.
const std::string kReleaseClient(64, 'c');
const std::string kReleaseLauncher(64, 'd');
const std::string kKnownA(64, '1');
const std::string kKnownB(64, '2');

// Fills in only the file list; the other release fields keep their defaults. The launcher's digest
// is fixed and differs from the client's, so a row can offer it in the client's place.
Release releaseWithClient(std::string sha) {
  Release r;
  r.Files[std::string(kClientFile)] = {70'000, std::move(sha)};
  r.Files[std::string(kLauncherFile)] = {70'000, kReleaseLauncher};
  return r;
}

TEST(KnownBuild, ReplaceableOnlyWhenTheInstalledClientIsTheReleaseOrAKnownBuild) {
  // The views point into the constants above, which outlive them. The rows try the first and the
  // last entry, so a search that misses either end fails.
  const std::vector<std::string_view> known = {kKnownA, kKnownB};
  const struct {
    const char* what;
    std::string installed;
    Release release;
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
      {"an empty digest against a release without a client", "", Release{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(replaceableInstalledCopy(c.installed, c.release, known), c.replaceable);
  }
}

TEST(KnownBuild, TheBuildSettingsEightDigestsAreKnown) {
  const Release release = releaseWithClient(kReleaseClient);
  // Without a third argument the list from the build settings applies.
  for (const std::string_view digest : settings::kKnownBuildDigests)
    EXPECT_TRUE(replaceableInstalledCopy(digest, release)) << digest;
  // Shows that the loop above did not pass merely because the default list accepts every digest.
  EXPECT_FALSE(replaceableInstalledCopy(std::string(64, 'f'), release));
}

// The local envelope: VerifyRelease's checks for this build, and no newer one.
TEST(LocalEnvelope, OnlyThisVeryBuildIsALocalSignedSet) {
  // The two wrong builds stop at different checks, as their messages show: build 12 is refused for
  // not matching the running client, while build 10 is already refused as incompatible.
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
    release["build"] = settings::kBuild;
    // The change is made before signing, so an altered release still has a valid signature and is
    // refused for its field alone. Only the row with the other key fails at the signature.
    c.change(release);
    const auto checked =
        checkLocalEnvelope(signedRelease(release.dump(), *c.by), kFloor, &releaseKey(), kNow);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked) << checked.error().text;
      EXPECT_EQ(checked->Build, settings::kBuild);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
}

// The release matches the running build exactly, yet a floor one higher still refuses it: being
// the same build does not override the floor.
TEST(LocalEnvelope, AFloorAboveThisBuildRefusesIt) {
  json::Value release = goodRelease();
  release["build"] = settings::kBuild;
  const auto checked =
      checkLocalEnvelope(signedRelease(release.dump()), settings::kBuild + 1, &releaseKey(), kNow);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "incompatible or expired release");
}

TEST(CommandLine, ArgumentsAreQuotedTheWayCommandLineToArgvWReadsThem) {
  const struct {
    std::u16string argument, quoted;
  } cases[] = {
      {u"-NoProfile", u"-NoProfile"},
      {u"", u"\"\""},
      {u"a b", u"\"a b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      // Backslashes stay single unless a quote follows them.
      {u"C:\\dir\\file", u"C:\\dir\\file"},
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"('Desktop')", u"('Desktop')"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.argument), c.quoted);

  const std::vector<std::u16string> arguments = {u"powershell.exe", u"-Command", u"a b"};
  EXPECT_EQ(commandLine(arguments), u"powershell.exe -Command \"a b\"");
}

// Lays out entries as Windows expects them: each ends with a NUL, and one more NUL ends the block.
// The single entry a=1 gives five characters, the last two NUL.
std::u16string block(std::initializer_list<std::u16string_view> entries) {
  std::u16string out;
  for (const auto e : entries) (out += e).push_back(u'\0');
  // With no entries the loop writes nothing, so this supplies the first of the two NULs that an
  // empty block needs.
  if (entries.size() == 0) out.push_back(u'\0');
  out.push_back(u'\0');
  return out;
}

TEST(ChildEnvironment, TheTwoVariablesReplaceEveryCopyAndTheBlockIsSorted) {
  // Given in the opposite of their sorted order, so an implementation that just appends them
  // fails.
  const std::pair<std::u16string, std::u16string> overrides[] = {
      {u"VELKORAN_PROFILE_ROOT", u"C:\\p"}, {u"VELKORAN_INSTALL_TARGET", u"C:\\t\\VELKORAN-Win7.exe"}};
  // Names are matched whole and in any case, which is why the name ending in ROOTX survives. An
  // entry such as =C:=C:\work begins with an equals sign that belongs to its name, and it sorts
  // first because that sign (0x3D) comes before the letters.
  const struct {
    const char* what;
    std::u16string current, expected;
  } cases[] = {
      {"empty", block({}),
       block({u"VELKORAN_INSTALL_TARGET=C:\\t\\VELKORAN-Win7.exe", u"VELKORAN_PROFILE_ROOT=C:\\p"})},
      {"stale copies in any case, a lookalike kept",
       block({u"=C:=C:\\work", u"Path=C:\\windows", u"velkoran_install_target=C:\\evil.exe",
              u"VELKORAN_PROFILE_ROOTX=keep", u"Velkoran_Profile_Root=C:\\old", u"zeta=1"}),
       block({u"=C:=C:\\work", u"Path=C:\\windows",
              u"VELKORAN_INSTALL_TARGET=C:\\t\\VELKORAN-Win7.exe", u"VELKORAN_PROFILE_ROOT=C:\\p",
              u"VELKORAN_PROFILE_ROOTX=keep", u"zeta=1"})},
      // Compared in upper case: "a" before "B", and "velkorana" before
      // "VELKORAN_" since "A" (0x41) sorts before "_" (0x5F).
      {"unsorted input", block({u"B=2", u"VELKORAN_A=y", u"a=1", u"velkorana=x"}),
       block({u"a=1", u"B=2", u"velkorana=x", u"VELKORAN_A=y",
              u"VELKORAN_INSTALL_TARGET=C:\\t\\VELKORAN-Win7.exe", u"VELKORAN_PROFILE_ROOT=C:\\p"})},
      {"an entry whose value holds '='", block({u"X=a=b"}),
       block({u"VELKORAN_INSTALL_TARGET=C:\\t\\VELKORAN-Win7.exe", u"VELKORAN_PROFILE_ROOT=C:\\p",
              u"X=a=b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(environmentBlock(c.current, overrides), c.expected);
  }
}

}  // namespace
}  // namespace velkoran::update
