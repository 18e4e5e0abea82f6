/*
 * Checks elevateFixedClient against real files in a temporary folder, with a lambda in place of
 * the shell, so no elevation prompt appears. The fixture makes the folder, writes the program file
 * and records each call of that lambda, so a test sees both the returned status and whether
 * elevation was asked for at all. One test covers a launch, one the refusals that must come before
 * the shell is called, and one the shell's result codes around 32.
 */
#include "win7-client/install/launcher_windows.hpp"

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/core/protocol.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/release/manifest.hpp"
#include "win7-client/release/fixture_test.hpp"

namespace velkoran::install {
namespace {

namespace fs = std::filesystem;

const std::string kClient(70'000, 'c');
// Must stay below kClient: objects in one file are initialised in order of declaration, and the
// hash reads it.
const std::string kClientDigest = protocol::hash(kClient);

struct RunAsCall {
  fs::path program;
  fs::path directory;
};

class LauncherOnWine : public ::testing::Test {
 public:
  void SetUp() override {
    // The random part keeps runs apart. create_directory returns false for a folder that already
    // exists, so the assertion below also rejects a leftover.
    folder_ = fs::temp_directory_path() / ("launcher-" + storage::randomID().substr(0, 12));
    ASSERT_TRUE(fs::create_directory(folder_));
  }
  void TearDown() override {
    // This overload reports an error through its argument instead of throwing, so a failed cleanup
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  void putClient(const std::string& bytes) {
    release::fixture::put(folder_ / release::kClientFile, bytes);
  }

  // The shell's answer is `shellResult`; every call is recorded.
  Status launch(std::string_view digest, std::intptr_t shellResult = 42) {
    return elevateFixedClient(folder_, digest, [&](const fs::path& program, const fs::path& dir) {
      calls_.push_back({program, dir});
      return shellResult;
    });
  }

  fs::path folder_;
  std::vector<RunAsCall> calls_;
};

TEST_F(LauncherOnWine, StartsTheExactClientElevatedInItsFolder) {
  putClient(kClient);
  ASSERT_TRUE(launch(kClientDigest));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].program, folder_ / release::kClientFile);
  EXPECT_EQ(calls_[0].directory, folder_);
}

TEST_F(LauncherOnWine, RefusesBeforeAskingForRights) {
  struct Case {
    const char* name;
    std::function<void(LauncherOnWine&)> arrange;
    std::string digest;
    std::string_view error;
  };
  // Same length as kClient, so only the digest can tell the two apart.
  const std::string changed = kClient.substr(0, kClient.size() - 1) + "d";
  const std::vector<Case> cases = {
      {"no client beside", [](LauncherOnWine&) {}, kClientDigest, message::kNoClientBesideLauncher},
      {"a folder under the client's name",
       [](LauncherOnWine& t) { fs::create_directory(t.folder_ / release::kClientFile); },
       kClientDigest, message::kNoClientBesideLauncher},
      {"one byte changed", [&](LauncherOnWine& t) { t.putClient(changed); }, kClientDigest,
       message::kClientDigestMismatch},
      {"no digest built in", [](LauncherOnWine& t) { t.putClient(kClient); }, "",
       message::kClientDigestMismatch},
      {"digest one character short", [](LauncherOnWine& t) { t.putClient(kClient); },
       kClientDigest.substr(0, 63), message::kClientDigestMismatch},
      {"digest in upper case", [](LauncherOnWine& t) { t.putClient(kClient); },
       [] {
         std::string upper = kClientDigest;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       message::kClientDigestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder; otherwise the directory made by the second case would still
    // occupy the client's name in the third.
    TearDown();
    SetUp();
    calls_.clear();
    c.arrange(*this);
    const auto launched = launch(c.digest);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text, c.error);
    // An empty record shows that the refusal came before the shell was asked.
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(LauncherOnWine, DeclinedElevationIsReported) {
  putClient(kClient);
  // 32 is the highest code that still counts as a refusal; 33, tried after the loop, is the lowest
  // success.
  for (const std::intptr_t declined : {0, 5 /* SE_ERR_ACCESSDENIED */, 32}) {
    const auto launched = launch(kClientDigest, declined);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text, message::kElevationDeclined);
  }
  EXPECT_TRUE(launch(kClientDigest, 33));
}

}  // namespace
}  // namespace velkoran::install
