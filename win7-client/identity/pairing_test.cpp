/*
 * Tests link parsing, the pairing MAC and the whole pairing flow against scripted service answers
 * and a fake store. The fixture gives the device, the owner and the main device fixed keys, and
 * builds link tables, signed grants and authenticated packets from them. Each test queues the
 * answers in the order the calls will use them, runs connectOwner or refreshGrants, and then looks
 * at the message, the identity in memory and the copies made at each save.
 */
#include "win7-client/identity/pairing.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "security/core/protocol.hpp"
#include "win7-client/identity/owner_grant_test.hpp"
#include "win7-client/service/fake_account_store_test.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::identity {
namespace {

namespace msg = message;
using service::kNow;

TEST(PairingLink, OnlyVelkoranPairLinksWithOneQueryKey) {
  struct Case {
    std::string link;
    // None means the link must be refused; an empty text means it is accepted but carries no
    // "data" value.
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"velkoran://pair?data=abc", "abc"},
      {"  VELKORAN://pair?data=abc\n", "abc"},
      {"velkoran://pair?data=a&data=b", "a"},
      {"velkoran://pair?code=abc", ""},
      {"velkoran://pair?data=a%2Db", "a-b"},
      {"velkoran://pair?data=abc&x=1", std::nullopt},
      {"velkoran://pair", std::nullopt},
      {"velkoran://pairs?data=abc", std::nullopt},
      {"velkoran://pair:80?data=abc", std::nullopt},
      {"https://pair?data=abc", std::nullopt},
      {"velkoran:pair?data=abc", std::nullopt},
      {"velkoran://pair?data=" + std::string(8192 - 21, 'a'), std::string(8192 - 21, 'a')},
      {"velkoran://pair?data=" + std::string(8192 - 20, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto data = pairingLinkData(c.link);
    if (c.data) {
      // Only the first 60 characters are printed, so a failing long link doesn't flood the log.
      ASSERT_TRUE(data) << c.link.substr(0, 60);
      EXPECT_EQ(*data, *c.data);
    } else {
      ASSERT_FALSE(data) << c.link.substr(0, 60);
      EXPECT_EQ(data.error().text, msg::kNotAPairingLink);
    }
  }
}

TEST(PairingMac, NeedsA32ByteSecretAndComparesEveryByte) {
  const std::string secret = protocol::encode(std::string(32, 's'));
  // 32 MAC bytes make 44 base64 characters, the last of them padding.
  EXPECT_EQ(pairMAC(secret, "body").value().size(), 44u);
  EXPECT_EQ(pairMAC(protocol::encode(std::string(31, 's')), "body").error().text, msg::kBadCode);
  EXPECT_EQ(pairMAC("not base64!", "").error().text, msg::kBadCode);
  const std::string mac = pairMAC(secret, "body").value();
  std::string lastChanged = mac;
  // Index 42 is the last digit before the padding, so a comparison that stopped early would miss
  // the change. The replacement is chosen so that it always differs from the old digit.
  lastChanged[42] = lastChanged[42] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(constantTimeEqual(mac, mac));
  EXPECT_FALSE(constantTimeEqual(mac, lastChanged));
  // Dropping only the padding leaves an equal prefix of 43 characters, so it is the length that
  // has to tell the two apart.
  EXPECT_FALSE(constantTimeEqual(mac, mac.substr(0, 43)));
}

// This device, its owner and the main device, with a pairing link between them.
class PairingTest : public ::testing::Test {
 protected:
  PairingTest() : client_(service::scriptedClient(http_, kNow)) {
    client_->setSession({"tok", "dev-self", "bob"});
    store_ = &service::bindFakeStore(*client_);
    // Keeps a copy of the identity at every save, so a test can tell what reached the store from
    // what is merely in memory.
    store_->onSaveIdentity = [this](const service::IdentityState& s) -> Status {
      saves_.push_back(s);
      return {};
    };
    auto& state = client_->identity();
    // A fixed seed keeps identityKey from drawing a random one, so the device key is known in
    // advance.
    state.seed = protocol::encode(std::string(32, 'd'));
    state.network = "network-1";
    // Must belong to the same key as the seed above, because adoptPeer compares an answer's
    // public_key with the key derived from that seed.
    devicePublic_ = publicOf(key64('d'));
  }

  // A link table that passes every check as it stands; the default of 600 seconds lies inside the
  // 660-second limit. Tests change one member to provoke one refusal.
  json::Value linkTable(std::int64_t expiresIn = 600) const {
    return {{"version", 1},          {"expires", kNow + expiresIn}, {"network", "network-1"},
            {"secret", secret_},     {"id", "pair-1"},              {"target", "main"},
            {"owner_key", publicOf(owner_)}, {"device_key", publicOf(mainKey_)}};
  }
  // The reverse of what connectOwner does with a link: JSON, then raw encoding, then the "data"
  // value.
  std::string link(const json::Value& table) const {
    return "velkoran://pair?data=" + protocol::encodeRaw(table.dump());
  }

  // Valid from 10 seconds before the test clock to an hour after it. The revision is left to the
  // caller, as renewal depends on it.
  protocol::Grant grant(std::uint64_t revision) const {
    protocol::Grant g;
    g.version = 1;
    g.kind = "grant";
    g.network = "network-1";
    g.id = "grant-1";
    g.revision = revision;
    g.subject = "dev-self";
    g.subjectKey = devicePublic_;
    g.target = "main";
    g.actions = std::vector<std::string>{"agent.turn.start"};
    g.resources = std::vector<std::string>{"ai-workspace"};
    g.notBefore = kNow - 10;
    g.expires = kNow + 3600;
    return g;
  }
  // The signer is separate from the owner_key in the answer, which always names owner_. Passing
  // another signer therefore spoils the signature alone and leaves the binding intact.
  json::Value response(const protocol::Grant& g, const std::string& signer) const {
    const auto signedGrant = protocol::sign(g, signer).value();
    return {{"kind", "pair-response"},     {"version", 1},
            {"network", "network-1"},       {"target", "main"},
            {"peer", "dev-self"},           {"public_key", devicePublic_},
            {"owner_key", publicOf(owner_)}, {"device_key", publicOf(mainKey_)},
            {"grant", {{"body", signedGrant.body}, {"signature", signedGrant.signature}}}};
  }
  // Computes a correct MAC for whatever body it is given, so an altered answer gets past the MAC
  // check and reaches the later check under test.
  json::Value packet(const json::Value& body) const {
    const std::string encoded = protocol::encode(body.dump());
    return {{"body", encoded}, {"mac", pairMAC(secret_, encoded).value()}};
  }
  static std::string text(const Status& s) { return s ? "ok" : s.error().text; }

  // Must stay declared before client_: members are initialized in declaration order, and
  // scriptedClient fills this pointer while client_ is being built. Declared later, it would be
  // reset to null afterwards.
  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
  service::FakeStore* store_ = nullptr;  // the client's
  std::vector<service::IdentityState> saves_;
  std::string devicePublic_;
  const std::string owner_ = key64('o');
  const std::string mainKey_ = key64('m');
  const std::string secret_ = protocol::encode(std::string(32, 's'));
};

TEST_F(PairingTest, LinkWindowVersionAndNetworkAreChecked) {
  struct Case {
    const char* name;
    json::Value table;
    std::string_view message;
  };
  // Changes one member of a valid table, so the refusal can be put down to that member.
  auto with = [this](const char* key, json::Value value) {
    json::Value t = linkTable();
    t[key] = std::move(value);
    return t;
  };
  // linkTable(0) ends exactly at the test clock, which already counts as expired; 661 is one
  // second beyond the longest lifetime.
  const Case cases[] = {
      {"661 s ahead", linkTable(661), msg::kLinkExpiredOrForeign},
      {"already expired", linkTable(0), msg::kLinkExpiredOrForeign},
      {"version 2", with("version", 2), msg::kLinkExpiredOrForeign},
      {"other network", with("network", "network-2"), msg::kLinkExpiredOrForeign},
      {"31-byte secret", with("secret", protocol::encode(std::string(31, 's'))), msg::kBadCode},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(connectOwner(*client_, link(c.table))), c.message) << c.name;
    // Each refused link must leave no pairing behind; otherwise the next case would continue that
    // pairing instead of reading its own link.
    EXPECT_TRUE(client_->identity().pairing.is_null()) << c.name;
  }
  // All these refusals come before the first save and the first request.
  EXPECT_TRUE(saves_.empty());
  EXPECT_TRUE(http_->requests.empty());

  // The link used here is valid, so the pending submission is the one reason for the refusal.
  client_->setPending(service::Pending{"win7-1", "c", "d", "attempted", true});
  EXPECT_EQ(text(connectOwner(*client_, link(linkTable()))), msg::kCheckSubmissionFirst);
}

TEST_F(PairingTest, WaitingThenAdoptingSendsOneUnchangingPacket) {
  // Each connectOwner call uses up two answers, one for the post and one for the result.
  http_->answer(200, "{}");
  http_->answerJson(200, {{"phase", "requested"}});
  // 660 seconds is the longest lifetime that is still accepted.
  EXPECT_EQ(text(connectOwner(*client_, link(linkTable(660)))), msg::kAwaitingMainDevice);
  ASSERT_TRUE(client_->identity().pairing.contains("request"));

  // A new link is not looked at while a pairing waits; the same packet goes again.
  http_->answer(200, "{}");
  http_->answerJson(200, {{"phase", "complete"}, {"packet", packet(response(grant(1), owner_))}});
  ASSERT_EQ(text(connectOwner(*client_, "not a link at all")), "ok");
  // Requests 0 and 2 are the two posts, with the result calls at 1 and 3. Equal bodies show that
  // the stored packet was sent again rather than built anew.
  EXPECT_EQ(http_->requests[0].body, http_->requests[2].body);
  EXPECT_EQ(http_->requests[0].url, "https://svc.example/mirvesta/api/security/pairings/pair-1");
  EXPECT_EQ(http_->requests[1].url,
            "https://svc.example/mirvesta/api/security/pairings/pair-1/result");

  const auto sent = http_->body(0);
  EXPECT_EQ(sent["target"], "main");
  // Decodes the packet as the receiving side would, to compare the request's members rather than
  // its encoded text.
  const auto request = dictResult(sent["packet"]).value();
  EXPECT_EQ(request, (json::Value{{"version", 1}, {"kind", "pair-request"}, {"invitation", "pair-1"},
                                  {"network", "network-1"}, {"target", "main"},
                                  {"peer", "dev-self"}, {"public_key", devicePublic_}}));
  EXPECT_TRUE(client_->identity().pairing.is_null());
  EXPECT_TRUE(client_->identity().grants.contains("network-1|main"));
  EXPECT_TRUE(pairReady(*client_));
  // The last save must already be without the pairing, or a restart would bring it back.
  EXPECT_TRUE(saves_.back().pairing.is_null());
}

TEST_F(PairingTest, APairingTheOwnerSideCallsGoneIsDroppedForANewLink) {
  struct Case {
    const char* name;
    std::function<void(service::ScriptedExchange&)> answer;
    std::string want;
    // Whether the pairing must still be stored after the failed call.
    bool kept;
  };
  // A 410 is final for either call. A 409, a 503 and a lost connection leave the pairing in place
  // so that it can be tried again.
  const Case cases[] = {
      {"request gone", [](auto& h) { h.answerJson(410, {{"detail", "expired"}}); },
       std::string(msg::kLinkExpiredOrForeign), false},
      {"result gone",
       [](auto& h) {
         h.answer(200, "{}");
         h.answerJson(410, {{"detail", "expired"}});
       },
       std::string(msg::kLinkExpiredOrForeign), false},
      {"request refused otherwise", [](auto& h) { h.answerJson(409, {{"detail", "used"}}); }, "used",
       true},
      {"service unavailable", [](auto& h) { h.answerJson(503, {{"detail", "busy"}}); }, "busy",
       true},
      {"connection lost", [](auto& h) { h.failConnection(); },
       std::string(service::message::kNoSecureConnection), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->identity().pairing = linkTable();
    saves_.clear();
    c.answer(*http_);
    // The empty link shows that a stored pairing is continued without reading one. In the dropped
    // cases the store is written twice, first with the built request and then with the pairing
    // gone.
    EXPECT_EQ(text(connectOwner(*client_, "")), c.want);
    EXPECT_EQ(client_->identity().pairing.is_object(), c.kept);
    if (!c.kept) {
      ASSERT_FALSE(saves_.empty());
      EXPECT_TRUE(saves_.back().pairing.is_null()) << "dropped on disk too";
    }
  }

  // Once dropped, a new link is taken.
  client_->identity().pairing = linkTable();
  // Refusing the post is enough to drop the pairing, so no answer for the result call is queued.
  http_->answerJson(410, {{"detail", "expired"}});
  ASSERT_EQ(text(connectOwner(*client_, "")), msg::kLinkExpiredOrForeign);
  http_->answer(200, "{}");
  http_->answerJson(200, {{"phase", "requested"}});
  // Reaching the waiting message means the new link was parsed, stored and sent.
  EXPECT_EQ(text(connectOwner(*client_, link(linkTable()))), msg::kAwaitingMainDevice);
}

TEST_F(PairingTest, BadAnswersKeepThePairing) {
  struct Case {
    const char* name;
    json::Value packet;
    std::string_view message;
  };
  json::Value badMac = packet(response(grant(1), owner_));
  std::string mac = badMac["mac"];
  // Changes the last digit before the padding, as in the MAC test, so that nearly the whole MAC
  // still agrees.
  mac[42] = mac[42] == 'A' ? 'B' : 'A';
  badMac["mac"] = mac;
  // Changes the answer before it is packed, so the MAC fits the changed body and the refusal comes
  // from adoptPeer.
  auto changed = [this](const char* key, json::Value value) {
    json::Value r = response(grant(1), owner_);
    r[key] = std::move(value);
    return packet(r);
  };
  protocol::Grant early = grant(1);
  // One second too early: notBefore must not lie after the clock.
  early.notBefore = kNow + 1;
  protocol::Grant expired = grant(1);
  // A grant whose end equals the clock has expired already.
  expired.expires = kNow;
  const Case cases[] = {
      {"mac off in its last digit", badMac, msg::kAnswerNotConfirmed},
      {"for another peer", changed("peer", "dev-other"), msg::kOwnerBindingMismatch},
      {"for another key", changed("public_key", publicOf(key64('x'))), msg::kOwnerBindingMismatch},
      {"signed by another owner", packet(response(grant(1), key64('x'))),
       msg::kOwnerSignatureNotConfirmed},
      {"not yet valid", packet(response(early, owner_)), msg::kOwnerSignatureNotConfirmed},
      {"expired", packet(response(expired, owner_)), msg::kOwnerSignatureNotConfirmed},
      {"grant not a signed body", changed("grant", "x"), msg::kDamagedSignature},
  };
  // Set once for all cases. Each refused answer has to leave it in place, or the next case would
  // fail on its empty link.
  client_->identity().pairing = linkTable();
  for (const auto& c : cases) {
    http_->answer(200, "{}");
    http_->answerJson(200, {{"phase", "complete"}, {"packet", c.packet}});
    EXPECT_EQ(text(connectOwner(*client_, "")), c.message) << c.name;
    EXPECT_TRUE(client_->identity().pairing.is_object()) << c.name;
    EXPECT_TRUE(client_->identity().grants.empty()) << c.name;
  }
}

TEST_F(PairingTest, RestoredGrantsOnlyRenewWithTheSameKeysAndAHigherRevision) {
  // refreshGrants does nothing without a remembered session, so any non-empty table will do here.
  client_->identity().session = {{"token", "tok"}};
  client_->identity().grants["network-1|main"] = response(grant(5), owner_);
  const json::Value stored = client_->identity().grants["network-1|main"];

  auto restore = [this](const json::Value& item) {
    http_->answerJson(200, {{"items", {packet(item)}}});
    return text(refreshGrants(*client_));
  };
  // Revisions 5 and 4 against a stored 5 report success but leave the entry alone, and nothing is
  // saved.
  EXPECT_EQ(restore(response(grant(5), owner_)), "ok");
  EXPECT_EQ(restore(response(grant(4), owner_)), "ok");
  EXPECT_EQ(client_->identity().grants["network-1|main"], stored);
  EXPECT_TRUE(saves_.empty());

  // Keys are compared before the signature.
  json::Value otherOwner = response(grant(6), key64('x'));
  // Here the answer names the very key that signed it, yet the expected key comes from the stored
  // grant, so the binding check refuses it.
  otherOwner["owner_key"] = publicOf(key64('x'));
  EXPECT_EQ(restore(otherOwner), msg::kOwnerBindingMismatch);

  // A higher revision under the same keys replaces the stored answer.
  EXPECT_EQ(restore(response(grant(6), owner_)), "ok");
  EXPECT_EQ(client_->identity().grants["network-1|main"], response(grant(6), owner_));
  EXPECT_EQ(http_->requests.back().url,
            "https://svc.example/mirvesta/api/security/restored-grants");

  json::Value elsewhere = response(grant(1), owner_);
  // Nothing is stored for "network-1|laptop" and no link is at hand, so there are no keys to
  // compare with and the owner's code is asked for.
  elsewhere["target"] = "laptop";
  EXPECT_EQ(restore(elsewhere), msg::kOwnerCodeNeeded);
}

TEST_F(PairingTest, PairingAgainWithRotatedKeysIsRefused) {
  client_->identity().grants["network-1|main"] = response(grant(1), owner_);
  json::Value table = linkTable();
  // The link, the answer and the signature all agree on the new owner, and revision 2 is above the
  // stored 1. Only the comparison with the stored grant's keys is left to refuse it.
  const std::string newOwner = key64('n');
  table["owner_key"] = publicOf(newOwner);
  client_->identity().pairing = table;
  json::Value rotated = response(grant(2), newOwner);
  rotated["owner_key"] = publicOf(newOwner);
  http_->answer(200, "{}");
  http_->answerJson(200, {{"phase", "complete"}, {"packet", packet(rotated)}});
  EXPECT_EQ(text(connectOwner(*client_, "")), msg::kRootChangeRefused);
}

}  // namespace
}  // namespace velkoran::identity
