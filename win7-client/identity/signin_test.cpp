#include "win7-client/identity/signin.hpp"

#include <gtest/gtest.h>

#include "win7-client/service/fake_account_store_test.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::identity {
namespace {

namespace msg = message;

class SignInTest : public ::testing::Test {
 protected:
  SignInTest()
      : client_(service::scriptedClient(http_)),
        store_(&service::bindFakeStore(*client_)),
        upkeep_(&service::setFakeUpkeep(*client_)) {
    store_->onSaveSession = [this](const service::Session& s) -> Status {
      if (failSave_) return fail("disk full");
      saved_.push_back(s);
      return {};
    };
  }
  static std::string text(const Status& s) { return s ? "ok" : s.error().text; }
  template <class T>
  static std::string text(const Result<T>& r) { return r ? "ok" : r.error().text; }

  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
  service::FakeStore* store_;    // the client's
  service::FakeUpkeep* upkeep_;  // the client's
  std::vector<service::Session> saved_;
  bool failSave_ = false;
};

TEST_F(SignInTest, LocalChecksRefuseWithoutTraffic) {
  // One character under each limit: nine for the password here, two for the name in the next
  // check. "bob" with ten characters passes the lengths and reaches the later checks.
  EXPECT_EQ(text(login(*client_, "bob", "123456789", "pc")), msg::kEnterCredentials);
  EXPECT_EQ(text(login(*client_, "bo", "1234567890", "pc")), msg::kEnterCredentials);

  client_->setSession({"t", "d", "bob"});
  EXPECT_EQ(text(login(*client_, "bob", "1234567890", "pc")), msg::kSignOutFirst);

  client_->setSession({});
  client_->setPending(service::Pending{"win7-1", "c", "d", "attempted", true});
  EXPECT_EQ(text(login(*client_, "bob", "1234567890", "pc")), msg::kCheckPendingFirst);
  // One look at the end covers all the refusals above, as none of them may send anything.
  EXPECT_TRUE(http_->requests.empty());
}

TEST_F(SignInTest, PlainSignInStoresAndSetsTheSession) {
  http_->answerJson(200, {{"token", "tok"}, {"device", {{"id", "dev-1"}}}, {"username", "Bob"}});
  // Seven characters in eight bytes, then 70 more, 77 characters in all. The cut to 64 keeps 57 of
  // the x's and is 65 bytes long, so a cut by bytes would give a different name.
  const std::string longName = "Win7 · " + std::string(70, 'x');
  ASSERT_EQ(text(login(*client_, "bob", "1234567890", longName)), "ok");

  const auto sent = http_->body(0);
  EXPECT_EQ(http_->requests[0].url, "https://svc.example/mirvesta/api/login");
  EXPECT_EQ(sent["username"], "bob");
  EXPECT_EQ(sent["kind"], "host");
  EXPECT_EQ(sent["device_name"], std::string(cutToCharacters(longName, 64)));
  // The name comes from the answer, "Bob", and not from what the user typed, "bob".
  const service::Session expected{"tok", "dev-1", "Bob"};
  EXPECT_EQ(saved_, std::vector<service::Session>{expected});
  EXPECT_EQ(client_->session(), expected);
}

TEST_F(SignInTest, PlainSignInWithoutUsableSessionChangesNothing) {
  // A device without an id: the token alone does not make a session.
  http_->answerJson(200, {{"token", "tok"}, {"device", {{"name", "x"}}}});
  EXPECT_EQ(text(login(*client_, "bob", "1234567890", "pc")), msg::kNoDeviceSession);

  // Now the answer is complete and only the save fails; the client must still end without a
  // session.
  failSave_ = true;
  http_->answerJson(200, {{"token", "tok"}, {"device", {{"id", "dev-1"}}}, {"username", "b"}});
  EXPECT_EQ(text(login(*client_, "bob", "1234567890", "pc")), msg::kSessionNotProtected);
  EXPECT_EQ(client_->session(), service::Session{});
}

TEST(DeviceName, CutByCharactersNotBytes) {
  const std::string cyrillic70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "ж";
    return s;
  }();
  const auto cut = cutToCharacters(cyrillic70, 64);
  // 64 letters of two bytes each. A cut by bytes would leave 64 bytes, or 32 letters.
  EXPECT_EQ(cut.size(), 128u);
  EXPECT_EQ(cutToCharacters("short", 64), "short");
  EXPECT_EQ(cutToCharacters("", 64), "");
}

TEST_F(SignInTest, SignOutClearsOnSuccessOrExpiredToken) {
  // An expired token counts as signed out, so both answers must lead to the same clearing.
  for (int status : {200, 401}) {
    client_->setSession({"tok", "dev-1", "bob"});
    saved_.clear();
    http_->answer(status, status == 200 ? "{}" : R"({"detail":"expired"})");
    ASSERT_EQ(text(logout(*client_)), "ok") << status;
    EXPECT_EQ(http_->requests.back().url, "https://svc.example/mirvesta/api/logout");
    EXPECT_EQ(http_->requests.back().body, "{}");
    EXPECT_EQ(http_->header(http_->requests.size() - 1, "Authorization"), "Bearer tok");
    // Clearing the store means saving one empty session, not skipping the save.
    EXPECT_EQ(saved_, std::vector<service::Session>{service::Session{}});
    EXPECT_EQ(client_->session(), service::Session{});
  }
}

TEST_F(SignInTest, SignOutKeepsTheSessionWhenItCannotFinish) {
  const service::Session signedIn{"tok", "dev-1", "bob"};
  client_->setSession(signedIn);

  // The failures follow the path of a sign-out: no connection, a refusal other than 401, then a
  // service that agrees while the local save fails. The session must survive them all.
  http_->failConnection();
  EXPECT_EQ(text(logout(*client_)), service::message::kNoSecureConnection);
  http_->answer(500, "oops");
  EXPECT_EQ(text(logout(*client_)), service::message::kRefused);

  failSave_ = true;
  http_->answer(200, "{}");
  EXPECT_EQ(text(logout(*client_)), msg::kLocalSessionNotCleared);
  EXPECT_EQ(client_->session(), signedIn);

  client_->setPending(service::Pending{"win7-1", "c", "d", "attempted", true});
  // The count is taken first because earlier steps have sent requests; the refusal must add none.
  const auto requests = http_->requests.size();
  EXPECT_EQ(text(logout(*client_)), msg::kCheckPendingResultFirst);
  EXPECT_EQ(http_->requests.size(), requests);
}

TEST_F(SignInTest, SignOutWaitsForASignInPastItsFirstPhase) {
  service::IdentityState stored;
  store_->onSaveIdentity = [&](const service::IdentityState& s) -> Status {
    stored = s;
    return {};
  };
  client_->setSession({"tok", "dev-1", "bob"});
  client_->identity().pending = {{"phase", "sent"}};
  EXPECT_EQ(text(logout(*client_)), msg::kUnfinishedSignIn);
  EXPECT_TRUE(http_->requests.empty());

  // A sign-in that never got past "begin" goes with the session.
  client_->identity().pending = {{"phase", "begin"}};
  client_->identity().session = {{"token", "tok"}};
  http_->answer(200, "{}");
  ASSERT_EQ(text(logout(*client_)), "ok");
  EXPECT_TRUE(stored.pending.is_null());
  EXPECT_TRUE(stored.session.is_null());
}

TEST_F(SignInTest, RefreshChecksTheDeviceThenTrustThenTheConversation) {
  client_->setSession({"tok", "dev-1", "bob"});
  client_->setTrusted(true);
  http_->answerJson(200, {{"id", "dev-2"}, {"trusted", true}});
  EXPECT_EQ(text(refresh(*client_)), msg::kDeviceIdentityChanged);
  // The device check comes before trust is updated, so an answer about another device must not
  // alter it.
  EXPECT_TRUE(client_->trusted());

  // The text "yes" is not a boolean, so the device counts as untrusted.
  http_->answerJson(200, {{"id", "dev-1"}, {"trusted", "yes"}});
  EXPECT_EQ(text(refresh(*client_)), std::string(msg::kAwaitingOwner) + "dev-1");
  EXPECT_FALSE(client_->trusted());

  // Each id breaks one rule: the first has 32 digits but some in upper case, the second is lower
  // case but only 31 long.
  for (const char* conversation : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde"}) {
    http_->answerJson(200, {{"id", "dev-1"}, {"trusted", true}});
    http_->answerJson(200, {{"conversation_id", conversation}, {"host_id", "main"}});
    EXPECT_EQ(text(refresh(*client_)), msg::kNoSharedConversation) << conversation;
    EXPECT_TRUE(client_->trusted());
    // The answer named a host, but a refused view must not set the coordinator.
    EXPECT_EQ(client_->currentCoordinator(), "");
  }
}

TEST_F(SignInTest, TrustedRefreshReturnsTheViewAndNotesTheCoordinator) {
  client_->setSession({"tok", "dev-1", "bob"});
  int grantRefreshes = 0;
  store_->onSaveIdentity = [](const service::IdentityState&) -> Status { return {}; };
  upkeep_->onRefreshGrants = [&]() -> Status {
    ++grantRefreshes;
    return {};
  };
  const json::Value view = {{"conversation_id", "0123456789abcdef0123456789abcdef"},
                            {"host_id", "main-1"},
                            {"busy", false}};
  http_->answerJson(200, {{"id", "dev-1"}, {"trusted", true}});
  http_->answerJson(200, view);
  const auto refreshed = refresh(*client_);
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  AccountView want;
  want.conversationId = "0123456789abcdef0123456789abcdef";
  want.hostId = "main-1";
  EXPECT_EQ(*refreshed, want);
  EXPECT_EQ(client_->currentCoordinator(), "main-1");
  EXPECT_EQ(grantRefreshes, 1);
  EXPECT_EQ(http_->requests[1].url, "https://svc.example/mirvesta/api/conversations/current");
}

}  // namespace
}  // namespace velkoran::identity
