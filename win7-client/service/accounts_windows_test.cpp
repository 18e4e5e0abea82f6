// Switching the active account store on real sealed records.
#include <gtest/gtest.h>

#include <fstream>

#include "win7-client/net/transport_windows.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/service/client_windows.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::service {
namespace {

namespace fs = std::filesystem;

// Each test gets a real client bound to a profile directory of its own, so records left by one
// test can't reach another. `adopted_` holds the store handed to the selection's callback and
// stays empty when the callback never ran, which is how the refusal tests see that nothing was
// switched.
class SelectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part sits in the parent directory, which is why TearDown removes `parent_path()`
    // and not just the profile.
    profile_ = fs::temp_directory_path() / ("select-store-" + storage::randomID().substr(0, 12)) /
               "MirvestaNetworkWin7";
    ASSERT_TRUE(storage::safeDir(profile_));
    client_ = std::make_unique<service::Client>(
        "https://svc.example/mirvesta/", std::move(*net::newHttpTransport({net::pinnedRootPems()})),
        service::systemPlatform());
    bindAccountStore(*client_, profile_);
  }
  void TearDown() override {
    // The overload with an error code doesn't throw on a file system error, so a failed clean-up
    // doesn't fail the test.
    std::error_code ec;
    fs::remove_all(profile_.parent_path(), ec);
  }

  Status select(std::string_view user) {
    return selectAccountStore(*client_, actionGuard_, profile_, user,
                              [this](const fs::path& store) { adopted_ = store; });
  }
  std::string activeKey() {
    ActiveAccount choice;
    // EXPECT, because gtest's ASSERT macros need a function returning void. After a failed load
    // the caller goes on with the default key.
    EXPECT_TRUE(storage::loadRecord(profile_ / storage::kActiveAccount, choice));
    return choice.key;
  }

  fs::path profile_;
  std::mutex actionGuard_;
  std::unique_ptr<service::Client> client_;
  fs::path adopted_;
};

TEST_F(SelectStoreTest, LegacyOwnerInAnySpellingKeepsTheProfileDirectory) {
  ASSERT_TRUE(storage::saveRecord(profile_ / storage::kAccountOwner, AccountOwner{"Мария"}));
  // Differs from the stored owner in case and outer spaces only, so it must still count as the
  // same user: the profile directory itself is adopted, not one under "accounts".
  ASSERT_TRUE(select("  мАРИЯ "));
  EXPECT_EQ(adopted_, profile_);
  EXPECT_EQ(activeKey(), "legacy");
}

TEST_F(SelectStoreTest, FirstSelectionRecordsTheLegacySessionsUserAsOwner) {
  // An empty token means signed out, yet the record still names its user. No owner record exists
  // at this point, so the name can only come from this session.
  ASSERT_TRUE(storage::saveRecord(profile_ / storage::kSession, service::Session{"", "d0", "Xavier"}));
  ASSERT_TRUE(select("bob"));
  AccountOwner owner;
  ASSERT_TRUE(storage::loadRecord(profile_ / storage::kAccountOwner, owner));
  EXPECT_EQ(owner.username, "Xavier");
  EXPECT_EQ(adopted_, profile_ / "accounts" / accountKey("bob"));

  // The owner recorded as "Xavier" is matched without regard to case, which brings the selection
  // back from bob's store to the profile directory.
  ASSERT_TRUE(select("xavier"));
  EXPECT_EQ(adopted_, profile_);
}

TEST_F(SelectStoreTest, NewUserGetsAFreshStoreWithEverythingOff) {
  client_->setFullAI(false);
  client_->statusGrant(true);
  ASSERT_TRUE(select(" Bob "));
  const fs::path store = profile_ / "accounts" / accountKey("bob");
  EXPECT_EQ(adopted_, store);
  EXPECT_EQ(activeKey(), accountKey("bob"));
  EXPECT_TRUE(fs::is_directory(store));
  EXPECT_EQ(client_->session(), service::Session{});
  EXPECT_FALSE(client_->pendingCopy());
  EXPECT_TRUE(client_->fullAI());
  EXPECT_FALSE(client_->allowStatus());
  EXPECT_TRUE(client_->identity().seed.empty());

  // The client's records now go into the new store.
  ASSERT_TRUE(client_->store().saveSession(service::Session{"t", "d", "bob"}));
  EXPECT_TRUE(fs::exists(store / storage::kSession));
}

TEST_F(SelectStoreTest, StoredRecordsOfTheChosenAccountAreLoaded) {
  const fs::path store = profile_ / "accounts" / accountKey("carol");
  ASSERT_TRUE(storage::saveRecord(store / storage::kSession, service::Session{"tok", "dev", "carol"}));
  ASSERT_TRUE(storage::saveRecord(store / storage::kPending,
                                  service::Pending{"win7-1", "c", "d", "attempted", true}));
  IdentityState identity;
  identity.seed = "seed";
  identity.network = "net-1";
  ASSERT_TRUE(storage::saveRecord(store / storage::kIdentity, identity));

  ASSERT_TRUE(select("carol"));
  EXPECT_EQ(client_->session(), (service::Session{"tok", "dev", "carol"}));
  ASSERT_TRUE(client_->pendingCopy());
  EXPECT_EQ(client_->pendingCopy()->id, "win7-1");
  EXPECT_EQ(client_->identity().network, "net-1");
}

TEST_F(SelectStoreTest, RefusedWhileSignedInOrWithAPendingSubmission) {
  // Each cause is tested alone. Clearing the session leaves the pending submission untouched, so
  // the second refusal rests on the pending one only.
  client_->setSession({"tok", "dev", "bob"});
  EXPECT_EQ(select("carol").error().text, kFinishSignOutFirst);
  client_->setSession({});
  client_->setPending(service::Pending{"win7-1", "c", "d", "attempted", true});
  EXPECT_EQ(select("carol").error().text, kFinishSignOutFirst);
  // A refusal leaves no trace: the callback didn't run and no active account was written.
  EXPECT_TRUE(adopted_.empty());
  EXPECT_FALSE(fs::exists(profile_ / storage::kActiveAccount));
}

TEST_F(SelectStoreTest, UnreadableIdentityOfTheChosenStoreLeavesTheActiveStore) {
  const fs::path store = profile_ / "accounts" / accountKey("dave");
  ASSERT_TRUE(storage::safeDir(store));
  { std::ofstream(store / storage::kIdentity, std::ios::binary) << "not sealed"; }
  // The bad identity has to be noticed before the choice is recorded; otherwise the profile would
  // name a store that can't be opened.
  EXPECT_FALSE(select("dave"));
  EXPECT_TRUE(adopted_.empty());
  EXPECT_FALSE(fs::exists(profile_ / storage::kActiveAccount));
}

}  // namespace
}  // namespace velkoran::service
