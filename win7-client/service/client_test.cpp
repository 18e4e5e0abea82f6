#include "win7-client/service/client.hpp"

#include <gtest/gtest.h>

#include "win7-client/service/fake_account_store_test.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::service {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  // `scriptedClient` fills in `http_` while `client_` is being initialised. `http_` must therefore
  // stay declared before `client_`; in the other order its nullptr initialiser would run
  // afterwards and wipe the pointer.
  ClientTest() : client_(scriptedClient(http_)) {}
  void answer(int status, std::string body) { http_->answer(status, std::move(body)); }
  std::string header(size_t i, std::string_view name) const { return http_->header(i, name); }

  ScriptedExchange* http_ = nullptr;  // owned by client_
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, PathsThatCouldLeaveTheApiAreRefusedWithoutTraffic) {
  // Each path breaks one rule: a forbidden character, "..", or a start other than "api/", which
  // includes the leading slash and the empty path.
  for (const char* path : {"api/x?y", "api/../x", "x/api", "api\\x", "api/x#f", "/api/x", ""}) {
    const auto result = client_->rawCall(path, std::nullopt, "");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().text, message::kBadPath);
  }
  // No answer was queued either; the refusal has to come before the exchange is touched.
  EXPECT_TRUE(http_->requests.empty());
  EXPECT_TRUE(checkCallPath("api/me"));
}

TEST_F(ClientTest, GetCarriesJsonTypeAndNoBodyOrBearerWithoutToken) {
  answer(200, "{}");
  answer(200, "{}");
  ASSERT_TRUE(client_->rawCall("api/me", std::nullopt, ""));
  ASSERT_TRUE(client_->rawCall("api/logout", std::string("{}"), "tok"));

  const auto& get = http_->requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://svc.example/mirvesta/api/me");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(header(0, "Content-Type"), "application/json");
  // The helper returns this marker for a header that was not sent, which differs from one sent
  // with an empty value.
  EXPECT_EQ(header(0, "Authorization"), "<absent>");
  EXPECT_EQ(header(0, "User-Agent"), "VELKORAN/win7-control-0.8.1+11");

  EXPECT_EQ(http_->requests[1].method, "POST");
  EXPECT_EQ(http_->requests[1].body, "{}");
  EXPECT_EQ(header(1, "Authorization"), "Bearer tok");
}

TEST_F(ClientTest, AnswersMapToTheUsersMessages) {
  struct Case {
    int status;
    std::string body;
    bool wantsResult;
    bool ok;
    ErrorKind kind;
    std::string text;
  };
  // The two 204 rows differ only in `wantsResult`: an empty body is fine until someone wants to
  // read it. The 403 and 409 rows show that an empty or non-text `detail` falls back to the
  // general refusal.
  const Case cases[] = {
      {204, "", false, true, {}, ""},
      {204, "", true, false, ErrorKind::kFailure, std::string(message::kBadResponse)},
      {200, R"({"id":"d1","extra":1})", true, true, {}, ""},
      {200, "<html>", true, false, ErrorKind::kFailure, std::string(message::kBadResponse)},
      {403, R"({"detail":"x"})", false, false, ErrorKind::kService, "x"},
      {403, R"({"detail":""})", false, false, ErrorKind::kService, std::string(message::kRefused)},
      {409, R"({"detail":5})", false, false, ErrorKind::kService, std::string(message::kRefused)},
      {500, "<html>oops</html>", false, false, ErrorKind::kService, std::string(message::kRefused)},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    json::Value target;
    const auto result =
        client_->rawCall("api/me", std::nullopt, "", c.wantsResult ? readInto(target) : nullptr);
    ASSERT_EQ(result.has_value(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      if (c.wantsResult) {
        EXPECT_EQ(target["id"], "d1");
      }
      continue;
    }
    EXPECT_EQ(result.error().kind, c.kind) << c.status;
    EXPECT_EQ(result.error().text, c.text) << c.status;
    // Only a refusal by the service carries an HTTP status; an unreadable answer with status 200
    // is a plain failure.
    if (c.kind == ErrorKind::kService) {
      EXPECT_EQ(result.error().status, c.status);
    }
  }
}

TEST_F(ClientTest, TransportFailuresByStage) {
  // A denied redirect is reported in the connection stage, so the user sees the same message as
  // for a failed connection.
  http_->answers.push_back(std::unexpected(
      net::Failure{net::FailureStage::kConnection, std::string(net::kRedirectDenied)}));
  http_->answers.push_back(
      std::unexpected(net::Failure{net::FailureStage::kBody, "body limit"}));
  EXPECT_EQ(client_->rawCall("api/me", std::nullopt, "").error().text,
            message::kNoSecureConnection);
  EXPECT_EQ(client_->rawCall("api/me", std::nullopt, "").error().text,
            message::kBadResponseSize);
}

TEST_F(ClientTest, CallRenewsFirstAndUsesTheCurrentToken) {
  int renewals = 0;
  FakeUpkeep& upkeep = setFakeUpkeep(*client_);
  upkeep.onEnsureRemembered = [&]() -> Status {
    ++renewals;
    client_->setSession({"renewed", "dev", "u"});
    return {};
  };
  answer(200, "{}");
  ASSERT_TRUE(client_->call("api/me", std::nullopt));
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(header(0, "Authorization"), "Bearer renewed");

  upkeep.onEnsureRemembered = [] { return Status(fail("renewal refused")); };
  EXPECT_EQ(client_->call("api/me", std::nullopt).error().text, "renewal refused");
  EXPECT_EQ(http_->requests.size(), 1u);
}

// The update monitor's client is bound to no store: a sign-in there lives in
// memory, but nothing that must outlive the process is taken as kept.
TEST_F(ClientTest, WithoutAStoreOnlyWhatMayBeLostIsAccepted) {
  AccountStore& store = client_->store();
  const Pending pending{"win7-1", "c", "d", "attempted", true};
  EXPECT_FALSE(store.keepsIdentity());
  EXPECT_TRUE(store.saveSession(Session{"t", "d", "u"}));
  EXPECT_TRUE(store.savePending(&pending));
  EXPECT_TRUE(store.savePending(nullptr));
  const auto identity = store.saveIdentity(IdentityState{});
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text, message::kNoKeyStore);
  const auto archived = store.archivePending(Session{"t", "d", "u"}, pending);
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text, message::kCannotProtectJournal);
}

TEST_F(ClientTest, NewSessionResetsThePerSessionFlagsOnly) {
  // Every flag is moved away from its default first, so a reset can be told from a value that
  // never changed.
  client_->setFullAI(false);
  client_->statusGrant(true);
  client_->youTubeGrant(true);
  client_->pauseActions(true);
  client_->setPending(Pending{"win7-1", "c", "d", "attempted", true});
  client_->setSession({"t", "d", "u"});
  EXPECT_TRUE(client_->fullAI());
  EXPECT_FALSE(client_->allowStatus());
  EXPECT_FALSE(client_->allowYouTube());
  EXPECT_TRUE(client_->actionsPaused()) << "an update in preparation outlives the session";
  EXPECT_FALSE(client_->trusted());
  EXPECT_EQ(client_->session(), (Session{"t", "d", "u"}));
  // The submission's outcome is still unconfirmed, so a new session must not make the client
  // forget it.
  EXPECT_TRUE(client_->pendingCopy().has_value());
}

}  // namespace
}  // namespace velkoran::service
