// Signing in, pairing with the owner's main device and reading the device
// directory against the service stand-in, on real sealed records.
#include "win7-client/identity/pairing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "win7-client/identity/devices.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/identity/standin_account_windows_test.hpp"

namespace velkoran::identity {
namespace {

namespace fs = std::filesystem;
namespace msg = identity::message;

class OwnerPairingTest : public StandInAccountTest {
 protected:
  void SetUp() override {
    StandInAccountTest::SetUp();
    ASSERT_EQ(text(identity::login(*client_, user_, kStandInPassword, "Win7 · PAIR")), "ok");
    standIn_.call("POST", "devices/approve",
                  {{"device_id", client_->session().deviceId}, {"trusted", true}});
    ASSERT_EQ(text(identity::refresh(*client_)), "ok");
  }
  // The username is written after the options are copied, so it replaces one given there. Options
  // add fields to the request, such as auto_answer.
  json::Value newLink(const json::Value& options = json::Value::object()) {
    json::Value request = options;
    request["username"] = user_;
    return standIn_.call("POST", "owner/link", request);
  }
};

TEST_F(OwnerPairingTest, LinkFromTheMainDevicePairsAndSurvivesARestart) {
  const json::Value link = newLink();
  EXPECT_EQ(text(identity::connectOwner(*client_, link["link"].get<std::string>())),
            msg::kAwaitingMainDevice);
  EXPECT_FALSE(identity::pairReady(*client_));

  // Asking again sends the very same packet and ignores another link.
  const json::Value other = newLink();
  EXPECT_EQ(text(identity::connectOwner(*client_, other["link"].get<std::string>())),
            msg::kAwaitingMainDevice);
  const auto posts = standIn_.requests("api/security/pairings/" + link["pairing_id"].get<std::string>());
  // Has to be fatal, because the next line indexes posts[1].
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["body"], posts[1]["body"]);

  standIn_.call("POST", "pairings/answer", {{"pairing_id", link["pairing_id"]}});
  ASSERT_EQ(text(identity::connectOwner(*client_, "")), "ok");
  EXPECT_TRUE(identity::pairReady(*client_));

  // The grant must still be there after open(), with no pairing left pending and exactly one
  // grant, so the finished pairing is neither lost nor stored twice.
  open();
  EXPECT_TRUE(identity::pairReady(*client_));
  EXPECT_TRUE(client_->identity().pairing.is_null());
  EXPECT_EQ(client_->identity().grants.size(), 1u);
}

TEST_F(OwnerPairingTest, FaultyAnswersAreRefusedAndThePairingWaits) {
  struct Case {
    const char* fault;
    std::string_view message;
  };
  // The faults run one after another on the same pairing: a refused answer must not use it up, or
  // the good answer after the loop could no longer complete it. A bad signature and one outside
  // its validity time share one message.
  const Case cases[] = {
      {"mac_last_byte", msg::kAnswerNotConfirmed},
      {"other_peer", msg::kOwnerBindingMismatch},
      {"other_owner_signature", msg::kOwnerSignatureNotConfirmed},
      {"not_yet_valid", msg::kOwnerSignatureNotConfirmed},
      {"expired", msg::kOwnerSignatureNotConfirmed},
  };
  const json::Value link = newLink();
  EXPECT_EQ(text(identity::connectOwner(*client_, link["link"].get<std::string>())),
            msg::kAwaitingMainDevice);
  for (const auto& c : cases) {
    standIn_.call("POST", "pairings/answer", {{"pairing_id", link["pairing_id"]}, {"fault", c.fault}});
    EXPECT_EQ(text(identity::connectOwner(*client_, "")), c.message) << c.fault;
    EXPECT_FALSE(identity::pairReady(*client_)) << c.fault;
  }
  standIn_.call("POST", "pairings/answer", {{"pairing_id", link["pairing_id"]}});
  EXPECT_EQ(text(identity::connectOwner(*client_, "")), "ok");
}

TEST_F(OwnerPairingTest, RestoredGrantsRenewOnRefresh) {
  // With auto_answer the first connectOwner call already ends in ok, so no pairings/answer step
  // follows.
  const json::Value link = newLink({{"auto_answer", true}});
  ASSERT_EQ(text(identity::connectOwner(*client_, link["link"].get<std::string>())), "ok");
  const json::Value before = client_->identity().grants;
  const std::string device = client_->session().deviceId;

  // A lower revision is no error: the refresh succeeds and the grants stay equal to the copy taken
  // above.
  standIn_.call("POST", "restored-grants", {{"device_id", device}, {"items", {{{"revision", "lower"}}}}});
  ASSERT_EQ(text(identity::refresh(*client_)), "ok");
  EXPECT_EQ(json::Value(client_->identity().grants), before);

  standIn_.call("POST", "restored-grants", {{"device_id", device}, {"items", {{{"revision", "higher"}}}}});
  ASSERT_EQ(text(identity::refresh(*client_)), "ok");
  EXPECT_NE(json::Value(client_->identity().grants), before);

  const json::Value renewed = client_->identity().grants;
  // A higher revision alone is not enough. With a changed device key the refresh fails, and the
  // grants of the previous step must remain both in memory and after open().
  standIn_.call("POST", "restored-grants",
                {{"device_id", device}, {"items", {{{"revision", "higher"}, {"fault", "device_key_changed"}}}}});
  EXPECT_EQ(text(identity::refresh(*client_)), msg::kOwnerBindingMismatch);
  EXPECT_EQ(json::Value(client_->identity().grants), renewed);
  open();
  EXPECT_EQ(json::Value(client_->identity().grants), renewed)
      << "the stored grants stayed as they were";
}

TEST_F(OwnerPairingTest, DirectoryAndDeviceActions) {
  auto directory = identity::deviceDirectory(*client_);
  ASSERT_EQ(text(directory), "ok");
  ASSERT_EQ(directory->devices.size(), 2u);  // the main device and this PC
  EXPECT_EQ(text(identity::deviceLifecycle(*client_, client_->session().deviceId, "block", 1)),
            msg::kUseSignOut);

  std::string name;
  // The letter takes two bytes in UTF-8, so 64 of them are 128 bytes. Accepting these and refusing
  // 65 letters shows that the limit counts characters, not bytes.
  for (int i = 0; i < 64; ++i) name += "ж";
  EXPECT_EQ(text(identity::saveDeviceSettings(*client_, name, "shared")), "ok");
  EXPECT_EQ(text(identity::saveDeviceSettings(*client_, name + "ж", "shared")),
            msg::kEnterNameAndUsage);

  standIn_.call("POST", "settings", {{"network_override", {{"id", "home-1"}}}});
  EXPECT_EQ(text(identity::deviceDirectory(*client_)), msg::kBadNetwork);
  // The empty override takes the first fault away again, so that the next read can fail only on
  // the device without a network_id and not on the network.
  standIn_.call("POST", "settings", {{"network_override", json::Value::object()}});
  standIn_.call("POST", "devices/update",
                {{"device_id", client_->session().deviceId}, {"omit", {"network_id"}}});
  EXPECT_EQ(text(identity::deviceDirectory(*client_)), msg::kDeviceOfOtherNetwork);
}

}  // namespace
}  // namespace velkoran::identity
