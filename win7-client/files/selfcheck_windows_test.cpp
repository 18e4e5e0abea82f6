// The file self-check on the real volume under Wine: it passes in a store
// inside the profile, and records why when the temporary directory is gone
// or the store lies where the guard does not protect it.
#include "win7-client/files/selfcheck_windows.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "win7-client/files/selfcheck.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::files {
namespace {

namespace fs = std::filesystem;

SelfCheckRecord recordIn(const fs::path& store) {
  SelfCheckRecord record;
  EXPECT_TRUE(storage::loadRecord(store / storage::kFileSelfCheck, record));
  return record;
}

// A fresh store folder, removed afterwards.
class SelfCheckOnWine : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    if (!store_.empty()) fs::remove_all(store_, ec);
  }
  fs::path freshStore(const fs::path& under) {
    store_ = under / ("selfcheck-" + storage::randomID().substr(0, 12));
    fs::create_directories(store_);
    return store_;
  }
  fs::path store_;
};

TEST_F(SelfCheckOnWine, PassesInAStoreInsideTheProfileAndOpensTheGate) {
  const auto profile = service::profileRoot();
  ASSERT_TRUE(profile) << profile.error().text;
  const auto store = freshStore(*profile / "accounts");
  EXPECT_FALSE(files::fileSelfCheckPassed(store));

  files::runFileSelfCheck(store, "dev-1");
  const auto record = recordIn(store);
  EXPECT_TRUE(record.passed) << record.code;
  EXPECT_EQ(record.checks.size(), 10u);
  EXPECT_EQ(record.operations.size(), 9u);
  EXPECT_TRUE(files::fileSelfCheckPassed(store));
  // Nothing of the run is left beside the record.
  for (const auto& entry : fs::directory_iterator(store))
    EXPECT_EQ(entry.path().filename(), fs::path(storage::kFileSelfCheck));
}

TEST_F(SelfCheckOnWine, EachFailureIsRecordedAndKeepsTheGateShut) {
  const auto profile = service::profileRoot();
  ASSERT_TRUE(profile) << profile.error().text;
  {
    // Outside the profile the guard has no reason to refuse the probe.
    const auto store = freshStore(fs::temp_directory_path());
    files::runFileSelfCheck(store, "dev-1");
    EXPECT_EQ(recordIn(store).code, "private_path_protection_missing");
    EXPECT_FALSE(files::fileSelfCheckPassed(store));
    TearDown();
  }
  const auto store = freshStore(*profile / "accounts");
  wchar_t saved[MAX_PATH + 1] = {};
  const DWORD had = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH + 1);
  const fs::path missing = fs::temp_directory_path() / ("missing-" + storage::randomID());
  SetEnvironmentVariableW(L"TMP", missing.c_str());
  files::runFileSelfCheck(store, "dev-1");
  SetEnvironmentVariableW(L"TMP", had ? saved : nullptr);
  const auto record = recordIn(store);
  EXPECT_EQ(record.code, "temporary_directory_unavailable");
  EXPECT_FALSE(record.passed);
  EXPECT_TRUE(record.checks.empty());
  EXPECT_FALSE(files::fileSelfCheckPassed(store));
}

}  // namespace
}  // namespace velkoran::files
