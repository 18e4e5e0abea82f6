// The remembered sign-in against the service stand-in: real transport, real
// sealed records in a fresh store, faults injected by the stand-in.
#include "win7-client/identity/remembered_signin.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "win7-client/identity/standin_account_windows_test.hpp"

namespace velkoran::identity {
namespace {

namespace fs = std::filesystem;

const std::string R = "api/auth/remembered/";

class RememberedStandInTest : public StandInAccountTest {
 protected:
  Status login() {
    // rememberStart runs with identityMu held; this helper bypasses login(), which takes the lock
    // around the same call.
    std::lock_guard lock(client_->identityMu);
    return identity::rememberStart(*client_, "login", user_, kStandInPassword, "Win7 · TEST");
  }
  Status me() {
    json::Value answer;
    auto ok = client_->call("api/me", std::nullopt, service::readInto(answer));
    if (ok) {
      EXPECT_EQ(answer["id"], client_->session().deviceId);
    }
    return ok;
  }
  service::IdentityState stored() {
    service::IdentityState state;
    // Reads the record from disk, not the client's copy, so the tests see what a restart would
    // find.
    EXPECT_TRUE(storage::loadRecord(store_ / storage::kIdentity, state));
    return state;
  }
  void dropAfter(const std::string& path) {
    // One entry covers one request: a retry of the same path goes through, which the resume tests
    // count on.
    standIn_.script({{"path", path}, {"drop", "after"}});
  }
  std::size_t count(const std::string& path) { return standIn_.requests(path).size(); }

  // Signed in through a remembered session that the store also holds.
  void expectSignedIn() {
    const auto state = stored();
    EXPECT_TRUE(state.pending.is_null()) << state.pending.dump();
    EXPECT_EQ(state.network, account_["network_id"]);
    ASSERT_TRUE(state.session.is_object());
    const std::string token = client_->session().token;
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(state.session["token"], token);
    service::Session session;
    ASSERT_TRUE(storage::loadRecord(store_ / storage::kSession, session));
    EXPECT_EQ(session, client_->session());
    EXPECT_EQ(session.username, user_);
    // Comes last because a call may finish a pending sign-in or renew a session, which would hide
    // a bad state from the checks above.
    EXPECT_EQ(text(me()), "ok");
  }
};

TEST_F(RememberedStandInTest, FirstLoginCreatesTheKeyAndBindsTheNetwork) {
  ASSERT_EQ(text(login()), "ok");
  expectSignedIn();

  const auto state = stored();
  EXPECT_FALSE(state.seed.empty());
  std::string publicKey;
  {
    std::lock_guard lock(client_->identityMu);
    publicKey = identity::publicIdentity(*client_).value();
  }
  const json::Value devices = standIn_.call("GET", "devices")["devices"];
  bool found = false;
  for (const auto& d : devices) {
    if (d["id"] != client_->session().deviceId) continue;
    found = true;
    EXPECT_EQ(d["public_key"], publicKey);
    EXPECT_EQ(d["name"], "Win7 · TEST");
  }
  EXPECT_TRUE(found);

  // The password went to the service once and nowhere on disk.
  EXPECT_EQ(standIn_.requests(R + "login/begin")[0]["json"]["password"], kStandInPassword);
  int records = 0;
  for (const auto& entry : fs::recursive_directory_iterator(store_)) {
    if (entry.path().extension() != ".dpapi") continue;
    ++records;
    // The search runs on the opened text, since a password inside a sealed record would not show
    // in the raw bytes.
    const auto plain = storage::loadPrivateText(entry.path());
    ASSERT_TRUE(plain) << entry.path();
    EXPECT_EQ(plain->find(kStandInPassword), std::string::npos) << entry.path();
  }
  EXPECT_EQ(records, 2);  // identity and session
}

// The service acts but its answer is lost after each step; the next call
// resumes from the saved phase, signs no second proof and ends signed in.
TEST_F(RememberedStandInTest, InterruptedSignInResumesOnTheNextCall) {
  struct Case {
    std::vector<std::string> lost;  // answers lost, one per attempt
    const char* phase;              // saved after the first loss
  };
  const Case cases[] = {
      {{R + "finish"}, "sent"},
      {{R + "finish", R + "result"}, "sent"},
      {{R + "ack"}, "adopted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost.back());
    // GoogleTest also runs SetUp before this body and TearDown after it, so the fixture's pair has
    // to bear repetition; the request counts below rely on a fresh log per case.
    SetUp();
    for (const auto& path : c.lost) dropAfter(path);
    EXPECT_NE(text(login()), "ok");
    EXPECT_EQ(stored().pending.value("phase", ""), c.phase);
    // Runs once for the two-loss case: login loses the finish answer, the first me() loses the
    // result answer and the last me() succeeds. With one loss it does not run.
    for (std::size_t i = 1; i < c.lost.size(); ++i) {
      open();  // a restart between attempts
      EXPECT_NE(text(me()), "ok");
    }
    open();
    EXPECT_EQ(text(me()), "ok");
    expectSignedIn();
    // One finish and one begin however many attempts were made: resuming must neither sign again
    // nor need the password.
    EXPECT_EQ(count(R + "finish"), 1u);
    EXPECT_EQ(count(R + "login/begin"), 1u);
    TearDown();
  }
}

TEST_F(RememberedStandInTest, LostBeginOfABindIsAskedAgainWithTheSameRequest) {
  // A plain login on a device that the owner then confirms.
  json::Value plain;
  // rawCall with an empty token makes a session with no remembered sign-in behind it, the starting
  // point for a bind.
  ASSERT_EQ(text(client_->rawCall("api/login",
                                  json::Value{{"username", user_},
                                              {"password", kStandInPassword},
                                              {"device_name", "Win7 · TEST"},
                                              {"kind", "host"}}
                                      .dump(),
                                  "", service::readInto(plain))),
            "ok");
  const service::Session session{plain["token"].get<std::string>(),
                                 plain["device"]["id"].get<std::string>(),
                                 plain["username"].get<std::string>()};
  ASSERT_TRUE(client_->store().saveSession(session));
  client_->setSession(session);
  EXPECT_EQ(text(me()), identity::message::kConfirmDeviceFirst);
  standIn_.call("POST", "devices/approve", {{"device_id", session.deviceId}, {"trusted", true}});

  dropAfter(R + "bind/begin");
  // The bind begins inside an ordinary call, so the lost answer surfaces as that call's error
  // while the phase stays on disk.
  EXPECT_EQ(text(me()), service::message::kNoSecureConnection);
  EXPECT_EQ(stored().pending.value("phase", ""), "begin");
  open();
  EXPECT_EQ(text(me()), "ok");
  expectSignedIn();
  EXPECT_EQ(client_->session().deviceId, session.deviceId);
  EXPECT_TRUE(client_->trusted());
  const json::Value begins = standIn_.requests(R + "bind/begin");
  ASSERT_EQ(begins.size(), 2u);
  // The second request was sent after a restart, so equal bodies show that the request was kept in
  // the store, not built anew.
  EXPECT_EQ(begins[0]["json"], begins[1]["json"]);
  EXPECT_EQ(count(R + "finish"), 1u);
}

TEST_F(RememberedStandInTest, LostLoginBeginAsksForThePasswordAgain) {
  dropAfter(R + "login/begin");
  EXPECT_NE(text(login()), "ok");
  open();
  // Unlike a bind, a login begin carries the password, which is not kept on disk, so it cannot be
  // repeated after a restart; the pending record is dropped and login() starts afresh.
  EXPECT_EQ(text(me()), identity::message::kRepeatLogin);
  EXPECT_TRUE(stored().pending.is_null());
  ASSERT_EQ(text(login()), "ok");
  expectSignedIn();
  // The same key made one device, not two.
  std::string publicKey;
  {
    std::lock_guard lock(client_->identityMu);
    publicKey = identity::publicIdentity(*client_).value();
  }
  const json::Value devices = standIn_.call("GET", "devices")["devices"];
  int mine = 0;
  for (const auto& d : devices) mine += d["public_key"] == publicKey;
  EXPECT_EQ(mine, 1);
}

TEST_F(RememberedStandInTest, SessionEndingWithinNinetySecondsIsRenewedByTheNextCall) {
  // A 60 second session is already inside the 90 second limit, so the first call after login must
  // renew it.
  standIn_.call("POST", "settings", {{"access_ttl", 60}});
  ASSERT_EQ(text(login()), "ok");
  const std::string first = client_->session().token;
  const std::string firstRefresh = stored().session["refresh_token"];

  // Raised before the call, so the renewed session lasts an hour; at 60 seconds the calls after it
  // would renew again and the count of 1 would fail.
  standIn_.call("POST", "settings", {{"access_ttl", 3600}});
  EXPECT_EQ(text(me()), "ok");
  EXPECT_EQ(count(R + "refresh/begin"), 1u);
  EXPECT_NE(client_->session().token, first);
  EXPECT_NE(stored().session["refresh_token"], firstRefresh);
  expectSignedIn();

  EXPECT_EQ(text(me()), "ok");
  // Still 1 after three calls, since expectSignedIn() makes one too.
  EXPECT_EQ(count(R + "refresh/begin"), 1u) << "a session with an hour left is not renewed";
}

}  // namespace
}  // namespace velkoran::identity
