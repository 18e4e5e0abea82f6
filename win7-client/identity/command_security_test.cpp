/*
 * Checks the payload text by itself and then the whole security block against a client holding a
 * grant from its owner. The fixture stores that grant and block() asks for a submission with fixed
 * arguments, so a test varies only the view or the stored state. One test opens the finished block
 * and verifies its parts, one covers values the view lacks, and a table walks through the
 * refusals. The clock is fixed at kNow, which makes the expiry limits exact.
 */
#include "win7-client/identity/command_security.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "security/core/protocol.hpp"
#include "win7-client/identity/owner_grant_test.hpp"
#include "win7-client/identity/remembered_signin.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::identity {
namespace {

namespace msg = message;
using service::kNow;

// Compares the complete text, so a changed order, a stray space or a different escape fails the
// test.
TEST(OrderedIntent, FixedOrderCanonicalValuesNoWhiteSpace) {
  // The members are listed from last to first, so the expected order can only come from
  // orderedIntent. The text value carries angle brackets, an ampersand, quotes and a newline to
  // exercise the escapes, and project_id is a number to show that it stays unquoted.
  const json::Value intent = {{"decision", ""},
                              {"request_id", ""},
                              {"job_id", ""},
                              {"native_thread_id", ""},
                              {"conversation_id", "c"},
                              {"account_identity", ""},
                              {"effort", ""},
                              {"model", ""},
                              {"attachments", json::Value::array()},
                              {"full_access", true},
                              {"action", "run"},
                              {"text", "a<b>&c \"q\"\n"},
                              {"project_id", 7},
                              {"target", "main"},
                              {"sender", "dev-self"},
                              {"network", "n"},
                              {"id", "cmd-1"},
                              {"type", "command"}};
  EXPECT_EQ(orderedIntent(intent).value(),
            R"({"type":"command","id":"cmd-1","network":"n","sender":"dev-self","target":"main",)"
            R"("project_id":7,"text":"a\u003cb\u003e\u0026c \"q\"\n","action":"run",)"
            R"("full_access":true,"attachments":[],"model":"","effort":"","account_identity":"",)"
            R"("conversation_id":"c","native_thread_id":"","job_id":"","request_id":"",)"
            R"("decision":""})");

  // The last name in the order is removed, so the failure comes after 17 members have been
  // written; the caller still gets an error and not a partial text.
  json::Value missing = intent;
  missing.erase("decision");
  EXPECT_EQ(orderedIntent(missing).error().text, "task intent without decision");
  EXPECT_FALSE(orderedIntent(json::Value::array()));
}

// This device with a stored grant from its owner for the main device "main".
class CommandSecurityTest : public ::testing::Test {
 public:  // the case table below edits it
  // Members are initialised in declaration order, so http_ is already null when it is passed here.
  // If client_ were declared first, the null initialiser would run after this call and wipe
  // anything stored in http_.
  CommandSecurityTest() : client_(service::scriptedClient(http_, kNow)) {
    client_->setSession({"tok", "dev-self", "bob"});
    store(grant());
  }

  static protocol::Grant grant() { return ownerGrant(kNow); }
  // The default signer is the owner's key. Passing another one produces a grant whose signature
  // has to be refused.
  void store(const protocol::Grant& g, const std::string& signer = key64('o')) {
    storeOwnerGrant(*client_, g, signer);
  }
  // The task text mixes Cyrillic with characters that JSON escaping changes, so the payload test
  // shows that only the latter are rewritten.
  Result<std::string> block(const json::Value& view) {
    return commandSecurity(*client_, view, "cmd-1", "открой <почту> & жди", false);
  }

  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
};

TEST_F(CommandSecurityTest, BlockHoldsTheStoredGrantASignedCommandAndThePayload) {
  // A null thread_id has to come out as an empty text, while the number 7 has to keep its type.
  const json::Value view = {{"thread_id", nullptr},
                            {"selected_id", 7},
                            {"conversation_id", "conv-1"},
                            {"host_id", "main"}};
  const auto text = block(view);
  ASSERT_TRUE(text) << text.error().text;
  const json::Value parsed = json::Value::parse(*text);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(text->starts_with(R"({"payload":")"));

  const std::string payload = protocol::decode(parsed["payload"].get<std::string>()).value();
  EXPECT_EQ(payload,
            R"({"type":"command","id":"cmd-1","network":"network-1","sender":"dev-self",)"
            R"("target":"main","project_id":7,"text":"открой \u003cпочту\u003e \u0026 жди",)"
            R"("action":"run","full_access":false,"attachments":[],"model":"","effort":"",)"
            R"("account_identity":"","conversation_id":"conv-1","native_thread_id":"",)"
            R"("job_id":"","request_id":"","decision":""})");

  const auto& stored = client_->identity().grants["network-1|main"]["grant"];
  // The grant is read and written again on its way into the block, and this shows that nothing is
  // lost or added in between.
  EXPECT_EQ(parsed["request"]["grant"], stored) << "the grant exactly as stored";
  const auto requestText = json::canonical(parsed["request"]).value();
  // Parsing puts the request into a table that sorts its names, so "command" comes before "grant"
  // here whatever the block's own order was. That is why the next check searches the raw text
  // instead.
  EXPECT_TRUE(requestText.starts_with(R"({"command":)")) << "a table would sort";
  EXPECT_TRUE(text->find(R"("request":{"grant":)") != std::string::npos) << "record order";

  protocol::Command command;
  // Opening verifies the signature with the public half of the device key and fills the command.
  // The test stops here on failure, since the field checks below would otherwise look at an empty
  // command.
  ASSERT_TRUE(protocol::openSigned(parsed["request"]["command"]["body"].get<std::string>(),
                                   parsed["request"]["command"]["signature"].get<std::string>(),
                                   publicOf(key64('d')), command));
  EXPECT_EQ(command.version, 1);
  EXPECT_EQ(command.kind, "command");
  EXPECT_EQ(command.network, "network-1");
  EXPECT_EQ(command.id, "cmd-1");
  EXPECT_EQ(command.subject, "dev-self");
  EXPECT_EQ(command.target, "main");
  EXPECT_EQ(command.grantId, "grant-1");
  EXPECT_EQ(command.grantRevision, 3u);
  EXPECT_EQ(command.action, "agent.turn.start");
  EXPECT_EQ(command.resource, "ai-workspace");
  EXPECT_EQ(command.epoch, 0u);
  EXPECT_EQ(command.issued, kNow);
  // The lifetime is written as a number, so changing kCommandLifetime fails this test instead of
  // passing unnoticed.
  EXPECT_EQ(command.expires, kNow + 45);
  // Ties the command to the payload in the same block: the hash must match the decoded text, not
  // its encoded form.
  EXPECT_EQ(command.payloadHash, protocol::hash(payload));
}

// The view names only the host, the one value needed to find the grant; the payload must still
// contain the other members.
TEST_F(CommandSecurityTest, AbsentOptionalValuesBecomeEmptyTexts) {
  const auto text = block({{"host_id", "main"}});
  ASSERT_TRUE(text) << text.error().text;
  const std::string payload =
      protocol::decode(json::Value::parse(*text)["payload"].get<std::string>()).value();
  EXPECT_NE(payload.find(R"("project_id":"",)"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("conversation_id":"","native_thread_id":"",)"), std::string::npos)
      << payload;
}

// Each row damages one thing in a working setup, apart from the row with two faults, which fixes
// which check comes first. An empty wanted text means that the block must be produced.
TEST_F(CommandSecurityTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(CommandSecurityTest&)> change;
    std::string_view want;
    // Rows that leave this out use the host of the stored grant, so their refusal cannot come from
    // the lookup by host.
    json::Value view = {{"host_id", "main"}};
  };
  // The edit is made on a fresh copy that is signed afterwards. The signature therefore holds, and
  // the refusal comes from the edited field and not from the signature check.
  auto withGrant = [](std::function<void(protocol::Grant&)> edit) {
    return [edit](CommandSecurityTest& t) {
      auto g = t.grant();
      edit(g);
      t.store(g);
    };
  };
  const Case cases[] = {
      {"another main device", [](auto&) {}, msg::kPairThisDeviceFirst, {{"host_id", "other"}}},
      {"no host at all", [](auto&) {}, msg::kPairThisDeviceFirst, json::Value::object()},
      {"another network", [](auto& t) { t.client_->identity().network = "network-2"; },
       msg::kPairThisDeviceFirst},
      {"signed by someone else", [](auto& t) { t.store(t.grant(), key64('x')); },
       msg::kGrantSignatureDamaged},
      {"grant not a signed body",
       [](auto& t) {
         // The body is a number and the signature is absent, so the strict read fails before any
         // verification.
         t.client_->identity().grants["network-1|main"]["grant"] = {{"body", 1}};
       },
       msg::kGrantSignatureDamaged},
      {"grant with an extra key",
       [](auto& t) { t.client_->identity().grants["network-1|main"]["grant"]["x"] = ""; },
       msg::kGrantSignatureDamaged},
      {"damaged device key", [](auto& t) { t.client_->identity().seed = "AAAA"; },
       msg::kDamagedKey},
      {"for another device", withGrant([](auto& g) { g.subject = "dev-other"; }),
       msg::kNoValidCommandGrant},
      {"for another key", withGrant([](auto& g) { g.subjectKey = publicOf(key64('k')); }),
       msg::kNoValidCommandGrant},
      {"for another host", withGrant([](auto& g) { g.target = "other"; }),
       msg::kNoValidCommandGrant},
      {"of another network", withGrant([](auto& g) { g.network = "network-2"; }),
       msg::kNoValidCommandGrant},
      {"not yet valid", withGrant([](auto& g) { g.notBefore = kNow + 1; }),
       msg::kNoValidCommandGrant},
      {"ends 44 s from now", withGrant([](auto& g) { g.expires = kNow + 44; }),
       msg::kNoValidCommandGrant},
      {"ends 45 s from now", withGrant([](auto& g) { g.expires = kNow + 45; }), ""},
      {"without the action",
       withGrant([](auto& g) { g.actions = std::vector<std::string>{"chat.read"}; }),
       msg::kAIStartNotAllowed},
      {"with no actions at all", withGrant([](auto& g) { g.actions.reset(); }),
       msg::kAIStartNotAllowed},
      {"without the resource",
       withGrant([](auto& g) { g.resources = std::vector<std::string>{"files"}; }),
       msg::kAIStartNotAllowed},
      {"not yet valid and without the action", withGrant([](auto& g) {
         // With both faults present the validity refusal must win, because the dates are checked
         // before the lists of actions and resources.
         g.notBefore = kNow + 1;
         g.actions.reset();
       }),
       msg::kNoValidCommandGrant},
  };
  for (const auto& c : cases) {
    CommandSecurityTest& t = *this;
    // The rows share one client, so the good grant is stored again before each change. A new row
    // should alter only what this call puts back, or its change carries over into the rows after
    // it.
    t.store(t.grant());
    c.change(t);
    const auto got = block(c.view);
    // Success is turned into an empty text so that it compares with the row's wanted value; the
    // row's name tells which case failed.
    EXPECT_EQ(got ? "" : got.error().text, c.want) << c.name;
  }
}

}  // namespace
}  // namespace velkoran::identity
