#include "win7-client/tasks/submission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "security/core/protocol.hpp"
#include "win7-client/identity/command_security.hpp"
#include "win7-client/identity/owner_grant_test.hpp"
#include "win7-client/service/fake_account_store_test.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::tasks {
namespace {
namespace msg = message;
using service::kNow;
// The smallest change from a valid id: 32 characters, all lowercase hex digits.
const std::string kConversation(32, 'c');
const std::string kRandomHex = [] {
  std::string hex;
  for (int i = 0; i < 24; ++i) hex += "72";  // the scripted random source gives 'r' bytes
  return hex;
}();
// The random source repeats itself, so each submit in these tests produces this same id: "win7-"
// and 48 hex digits, 53 characters in all.
const std::string kCommandId = "win7-" + kRandomHex;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class SubmissionTest : public ::testing::Test {
 protected:
  SubmissionTest() : client_(service::scriptedClient(http_, kNow)) {
    client_->setSession({"tok", "dev-self", "bob"});
    store_ = &service::bindFakeStore(*client_);
    store_->onSavePending = [this](const service::Pending* p) -> Status {
      saved_.push_back(p ? std::optional(*p) : std::nullopt);
      sentWhenSaved_.push_back(http_->requests.size());
      if (failSave_) return fail("disk full");
      return {};
    };
  }
  static std::string text(const Status& s) { return s ? "ok" : s.error().text; }
  std::string commandsPath() const {
    return "https://svc.example/mirvesta/api/conversations/" + kConversation + "/commands";
  }

  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
  service::FakeStore* store_ = nullptr;  // the client's
  std::vector<std::optional<service::Pending>> saved_;
  std::vector<std::size_t> sentWhenSaved_;  // requests already sent at each save
  bool failSave_ = false;
};

TEST(TaskDigest, CoversConversationZeroByteAndText) {
  // The explicit length 3 is needed because a string built from the bare literal would end at the
  // zero byte.
  EXPECT_EQ(taskDigest("a", "b"), protocol::hash(std::string("a\0b", 3)));
  EXPECT_NE(taskDigest(std::string(32, 'a'), "same"), taskDigest(std::string(32, 'b'), "same"));
}

TEST_F(SubmissionTest, SelectNeedsAConversationIdAndSendsTheRevision) {
  // One case for each way to break the rule: too short, uppercase, a letter past 'f', too long,
  // and empty.
  for (const std::string& bad : {std::string(31, 'c'), std::string(32, 'C'), std::string(32, 'g'),
                                 std::string(33, 'c'), std::string()})
    EXPECT_EQ(text(select(*client_, bad, 4)), msg::kBadConversation) << bad;
  EXPECT_TRUE(http_->requests.empty());

  http_->answerJson(200, json::Value::object());
  ASSERT_EQ(text(select(*client_, kConversation, 4)), "ok");
  ASSERT_EQ(http_->requests.size(), 1u);
  EXPECT_EQ(http_->requests[0].url,
            "https://svc.example/mirvesta/api/conversations/" + kConversation + "/select");
  // The request id shares the random source with command ids but has its own prefix.
  EXPECT_EQ(http_->body(0),
            (json::Value{{"expected_revision", 4}, {"request_id", "win7-select-" + kRandomHex}}));
}

TEST_F(SubmissionTest, RefusedBeforeAnythingIsRecordedOrSent) {
  const std::string cyrillic10000 = repeat("ж", 10'000);
  struct Case {
    std::string conversation;
    std::string text;
    std::string_view want;
  };
  // submit answers a malformed conversation id with the same message as an empty task, unlike
  // select, which names the conversation. Whitespace alone counts as empty. Both long texts have
  // 10,001 characters, in two-byte and one-byte letters, so the limit is shown to count
  // characters.
  const Case cases[] = {
      {std::string(31, 'c'), "task", msg::kEnterTask},
      {std::string(32, 'C'), "task", msg::kEnterTask},
      {kConversation, "", msg::kEnterTask},
      {kConversation, " \t\n ", msg::kEnterTask},
      {kConversation, cyrillic10000 + "ж", msg::kTaskTooLong},
      {kConversation, repeat("a", 10'001), msg::kTaskTooLong},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(submit(*client_, c.conversation, c.text)), c.want) << c.text.substr(0, 8);
  // These refusals come before the claim, so there is no request, no save and no pending record to
  // undo.
  EXPECT_TRUE(http_->requests.empty());
  EXPECT_TRUE(saved_.empty());
  EXPECT_FALSE(client_->pendingCopy());

  // The exact limit is accepted: the check refuses texts longer than 10,000, not equal to it.
  http_->answerJson(200, {{"command_id", kCommandId}});
  EXPECT_EQ(text(submit(*client_, kConversation, cyrillic10000)), "ok")
      << "10,000 characters, 20,000 bytes";
}

TEST_F(SubmissionTest, AFailedSaveSendsNothingAndKeepsNoRecord) {
  // The claim has been made by the time the save fails, so the empty pending slot below shows that
  // submit takes it back.
  failSave_ = true;
  EXPECT_EQ(text(submit(*client_, kConversation, "task")), msg::kJournalNotSaved);
  EXPECT_TRUE(http_->requests.empty());
  EXPECT_FALSE(client_->pendingCopy());
}

TEST_F(SubmissionTest, TheRecordIsSavedFirstAndOnlyARefusalOrConfirmationClearsIt) {
  // Set explicitly because the flag shows up in two places checked below, the record and the
  // posted body.
  client_->setFullAI(false);
  struct Case {
    const char* name;
    std::function<void(service::ScriptedExchange&)> answer;
    std::string want;
    bool kept;
  };
  // The outcomes fall into two groups. Confirmation and 4xx refusals clear the record; a foreign
  // command id, 5xx statuses, a lost connection and an undecodable 200 keep it, because the task
  // may have arrived. The messages do not decide this: "refused 400" and "server error 500" give
  // the same text but differ in `kept`.
  const Case cases[] = {
      {"confirmed",
       [](auto& h) {
         h.answerJson(200, {{"command_id", kCommandId}});
       },
       "ok", false},
      {"another command id",
       [](auto& h) {
         h.answerJson(200, {{"command_id", "win7-x"}});
       },
       std::string(msg::kAnswerNotConfirmed), true},
      {"refused 422",
       [](auto& h) {
         h.answerJson(422, {{"detail", "too long"}});
       },
       "too long", false},
      {"refused 400", [](auto& h) { h.answerJson(400, json::Value::object()); },
       std::string(service::message::kRefused), false},
      {"server error 503",
       [](auto& h) {
         h.answerJson(503, {{"detail", "busy"}});
       },
       "busy", true},
      {"server error 500", [](auto& h) { h.answer(500, "<html>"); },
       std::string(service::message::kRefused), true},
      {"connection lost", [](auto& h) { h.failConnection(); },
       std::string(service::message::kNoSecureConnection), true},
      {"undecodable answer", [](auto& h) { h.answer(200, "not json"); },
       std::string(service::message::kBadResponse), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record kept by the previous case would make the next submit fail with kPreviousUnconfirmed
    // before it reached the scripted answer.
    client_->setPending(std::nullopt);
    saved_.clear();
    sentWhenSaved_.clear();
    http_->requests.clear();
    c.answer(*http_);
    EXPECT_EQ(text(submit(*client_, kConversation, "открой почту")), c.want);

    const service::Pending record{kCommandId, kConversation, taskDigest(kConversation, "открой почту"),
                               "attempted", false};
    ASSERT_FALSE(saved_.empty());
    EXPECT_EQ(saved_[0], record);
    // The hook noted how many requests had gone out at the first save; zero means the record was
    // on its way to storage before the post.
    EXPECT_EQ(sentWhenSaved_[0], 0u) << "saved before sending";
    ASSERT_EQ(http_->requests.size(), 1u);
    EXPECT_EQ(http_->requests[0].url, commandsPath());
    EXPECT_EQ(http_->body(0),
              (json::Value{
                  {"command_id", kCommandId}, {"text", "открой почту"}, {"full_access", false}}));
    EXPECT_EQ(client_->pendingCopy(), c.kept ? std::optional(record) : std::nullopt);
    // One save writes the record. A second, of null, follows when the outcome clears it.
    EXPECT_EQ(saved_.size(), c.kept ? 1u : 2u);
    if (!c.kept) {
      EXPECT_EQ(saved_.back(), std::nullopt);
    }
  }
}

TEST_F(SubmissionTest, APendingSubmissionBlocksTheNext) {
  http_->failConnection();
  EXPECT_EQ(text(submit(*client_, kConversation, "first")), service::message::kNoSecureConnection);
  EXPECT_EQ(text(submit(*client_, kConversation, "second")), msg::kPreviousUnconfirmed);
  EXPECT_EQ(http_->requests.size(), 1u) << "nothing is sent again";
  // The digest identifies the first text, so the refused second task did not overwrite the record.
  EXPECT_EQ(client_->pendingCopy()->digest, taskDigest(kConversation, "first"));
}

TEST_F(SubmissionTest, WithAnIdentityStoreTheBlockTravelsWithTheTask) {
  store_->onSaveIdentity = [](const service::IdentityState&) -> Status { return {}; };
  const json::Value view = {{"host_id", "main"}, {"selected_id", "p1"}, {"thread_id", "t1"}};

  // No grant for the conversation's main device: nothing is posted.
  http_->answerJson(200, view);
  EXPECT_EQ(text(submit(*client_, kConversation, "task")), identity::message::kPairThisDeviceFirst);
  EXPECT_EQ(http_->requests.size(), 1u);
  EXPECT_FALSE(client_->pendingCopy());

  // The conversation cannot be read: nothing is posted either.
  http_->requests.clear();
  http_->answerJson(404, {{"detail", "no such conversation"}});
  EXPECT_EQ(text(submit(*client_, kConversation, "task")), "no such conversation");
  EXPECT_EQ(http_->requests.size(), 1u);
  EXPECT_FALSE(client_->pendingCopy());

  identity::storeOwnerGrant(*client_, identity::ownerGrant(kNow));
  http_->requests.clear();
  http_->answerJson(200, view);
  http_->answerJson(200, {{"command_id", kCommandId}});
  ASSERT_EQ(text(submit(*client_, kConversation, "task")), "ok");
  ASSERT_EQ(http_->requests.size(), 2u);
  EXPECT_EQ(http_->requests[0].url,
            "https://svc.example/mirvesta/api/conversations/" + kConversation);
  const json::Value body = http_->body(1);
  ASSERT_TRUE(body["security"].is_string());
  const json::Value block = json::Value::parse(body["security"].get<std::string>());
  const std::string payload = protocol::decode(block["payload"].get<std::string>()).value();
  EXPECT_NE(payload.find(R"("id":")" + kCommandId + R"(")"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("conversation_id":")" + kConversation + R"(","native_thread_id":"t1")"),
            std::string::npos)
      << payload;
}

TEST_F(SubmissionTest, CheckPendingFollowsTheFirstJobOfTheCommand) {
  // The digest is a dummy: checkPending matches jobs by command id and does not look at it.
  const service::Pending record{kCommandId, kConversation, "d", "attempted", true};
  // A null state leaves the key out entirely, which the "missing state" case relies on.
  auto job = [](const std::string& id, json::Value state) {
    json::Value j = {{"command_id", id}};
    if (!state.is_null()) j["state"] = state;
    return j;
  };
  struct Case {
    const char* name;
    std::function<void(service::ScriptedExchange&)> answer;
    std::string want;
    bool kept;
  };
  // The braces around job(...) make a JSON array, the shape jobList insists on. With two jobs for
  // one command the first decides: "unknown" followed by "completed" keeps the record. A job with
  // no state is treated like a failed one and clears it.
  std::vector<Case> cases = {
      {"unknown", [&](auto& h) { h.answerJson(200, json::Value{job(kCommandId, "unknown")}); },
       std::string(msg::kJobUnknown), true},
      {"not found", [&](auto& h) { h.answerJson(200, json::Value{job("win7-other", "running")}); },
       std::string(msg::kNotFoundYet), true},
      {"empty list", [&](auto& h) { h.answerJson(200, json::Value::array()); },
       std::string(msg::kNotFoundYet), true},
      {"first of two counts",
       [&](auto& h) {
         h.answerJson(200, json::Value{job(kCommandId, "unknown"), job(kCommandId, "completed")});
       },
       std::string(msg::kJobUnknown), true},
      {"list unreadable", [&](auto& h) { h.failConnection(); },
       std::string(service::message::kNoSecureConnection), true},
      {"not a list",
       [&](auto& h) {
         h.answerJson(200, {{"items", json::Value::array()}});
       },
       std::string(service::message::kBadResponse), true},
      {"missing state", [&](auto& h) { h.answerJson(200, json::Value{job(kCommandId, nullptr)}); },
       std::string(msg::kJobFailed), false},
  };
  // `state` is captured by value because the lambdas run in the later loop, after this variable is
  // gone.
  for (const char* state : {"queued", "accepted", "running", "completed"})
    cases.push_back(
        {state, [&, state](auto& h) { h.answerJson(200, json::Value{job(kCommandId, state)}); },
         "ok", false});
  for (const char* state : {"failed", "cancelled", "interrupted"})
    cases.push_back(
        {state, [&, state](auto& h) { h.answerJson(200, json::Value{job(kCommandId, state)}); },
         std::string(msg::kJobFailed), false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->setPending(record);
    saved_.clear();
    c.answer(*http_);
    EXPECT_EQ(text(checkPending(*client_)), c.want);
    EXPECT_EQ(client_->pendingCopy(), c.kept ? std::optional(record) : std::nullopt);
    // Keeping the record writes nothing at all; clearing it writes a single null.
    EXPECT_EQ(saved_, c.kept ? std::vector<std::optional<service::Pending>>{}
                             : std::vector<std::optional<service::Pending>>{std::nullopt});
  }

  // With an empty slot checkPending returns before asking for the job list, so success here needs
  // no scripted answer.
  client_->setPending(std::nullopt);
  http_->requests.clear();
  EXPECT_EQ(text(checkPending(*client_)), "ok");
  EXPECT_TRUE(http_->requests.empty()) << "nothing pending, nothing asked";
}

}  // namespace
}  // namespace velkoran::tasks
