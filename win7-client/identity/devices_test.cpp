/*
 * Runs the device functions against a client whose HTTP answers are scripted, so both the returned
 * message and the traffic can be checked. A test queues the answers a call will read, makes the
 * call, then compares the result and the recorded requests. Refusals that must happen locally are
 * shown by an empty request list. The fixture's session makes "dev-self" the current device, which
 * the lifecycle and settings tests rely on.
 */
#include "win7-client/identity/devices.hpp"

#include <gtest/gtest.h>

#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::identity {
namespace {

namespace msg = message;

class DevicesTest : public ::testing::Test {
 protected:
  DevicesTest() : client_(service::scriptedClient(http_)) {
    client_->setSession({"tok", "dev-self", "bob"});
  }
  static std::string text(const Status& s) { return s ? "ok" : s.error().text; }
  static std::string text(const Result<Directory>& r) { return r ? "ok" : r.error().text; }
  void answerDirectory(const json::Value& network, const json::Value& devices) {
    http_->answerJson(200, network);
    http_->answerJson(200, devices);
  }

  // Must stay above client_: members are initialised in declaration order, and a null initialiser
  // running after scriptedClient(http_) would wipe the pointer it filled in.
  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
};

TEST_F(DevicesTest, DirectoryOfOneNetworkIsAccepted) {
  const json::Value devices = {
      {{"id", "dev-self"}, {"network_id", "network-1"}},
      {{"id", "main"}, {"network_id", "network-1"}, {"lifecycle_generation", 3}}};
  answerDirectory({{"id", "network-1"}, {"name", "Home"}}, devices);
  const auto directory = deviceDirectory(*client_);
  ASSERT_EQ(text(directory), "ok");
  EXPECT_EQ(directory->devices.size(), 2u);
  EXPECT_EQ(directory->network["name"], "Home");
  EXPECT_EQ(http_->requests[0].url, "https://svc.example/mirvesta/api/network/profile");
  EXPECT_EQ(http_->requests[1].url, "https://svc.example/mirvesta/api/devices");
}

TEST_F(DevicesTest, DirectoryRefusals) {
  struct Case {
    const char* name;
    std::string boundNetwork;
    json::Value network;
    json::Value devices;
    std::string_view message;
  };
  const json::Value one = {{{"id", "a"}, {"network_id", "network-1"}}};
  // The first three rows fail on the network id alone, the fourth on the identity's binding, and
  // the last two on the devices: one device with a foreign or missing network refuses the whole
  // directory.
  const Case cases[] = {
      {"no network- prefix", "", {{"id", "home-1"}}, one, msg::kBadNetwork},
      {"not an identifier", "", {{"id", "network-1/x"}}, one, msg::kBadNetwork},
      {"missing id", "", json::Value::object(), one, msg::kBadNetwork},
      {"other than the identity's", "network-2", {{"id", "network-1"}}, one, msg::kOtherNetwork},
      {"device of another network",
       "",
       {{"id", "network-1"}},
       {{{"id", "a"}, {"network_id", "network-1"}}, {{"id", "b"}, {"network_id", "network-2"}}},
       msg::kDeviceOfOtherNetwork},
      {"device without network",
       "",
       {{"id", "network-1"}},
       {{{"id", "a"}}},
       msg::kDeviceOfOtherNetwork},
  };
  for (const auto& c : cases) {
    // Set for each case, even to empty, so the "network-2" binding of the fourth row does not
    // carry over into the device rows.
    client_->identity().network = c.boundNetwork;
    answerDirectory(c.network, c.devices);
    EXPECT_EQ(text(deviceDirectory(*client_)), c.message) << c.name;
  }
  // An identity not yet bound to a network accepts any valid one.
  client_->identity().network.clear();
  answerDirectory({{"id", "network-9"}}, json::Value::array());
  EXPECT_EQ(text(deviceDirectory(*client_)), "ok");
}

TEST_F(DevicesTest, LifecycleRefusedLocallyWithoutTraffic) {
  struct Case {
    std::string device, action;
    std::string_view message;
  };
  // The device id becomes a path segment of the request URL, so "main/../x" and an empty id have
  // to be refused before anything is sent.
  const Case cases[] = {
      {"dev-self", "block", msg::kUseSignOut},
      {"main", "delete", msg::kBadAction},
      {"main/../x", "block", msg::kBadDevice},
      {"", "block", msg::kBadDevice},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(deviceLifecycle(*client_, c.device, c.action, 1)), c.message) << c.device;
  // Set after the table, so the rows above are refused by their own checks and not by the waiting
  // submission.
  client_->setPending(service::Pending{"win7-1", "c", "d", "attempted", true});
  EXPECT_EQ(text(deviceLifecycle(*client_, "main", "block", 1)), msg::kWaitForSubmission);
  EXPECT_TRUE(http_->requests.empty());
}

TEST_F(DevicesTest, LifecycleSendsTheExpectedGeneration) {
  http_->answer(409, R"({"detail":"stale generation"})");
  const auto result = deviceLifecycle(*client_, "main", "forget", 7);
  EXPECT_EQ(text(result), "stale generation");
  EXPECT_EQ(http_->requests[0].url, "https://svc.example/mirvesta/api/devices/main/lifecycle");
  EXPECT_EQ(http_->body(0), (json::Value{{"action", "forget"}, {"expected_generation", 7}}));
}

TEST_F(DevicesTest, SettingsNameIsCountedInCharacters) {
  std::string name64, name65;
  // This letter takes two bytes in UTF-8: 64 of them are 128 bytes yet must pass, and 65 must not.
  // A limit of 64 bytes would refuse both.
  for (int i = 0; i < 64; ++i) name64 += "ж";
  name65 = name64 + "ж";
  EXPECT_EQ(text(saveDeviceSettings(*client_, name65, "personal")), msg::kEnterNameAndUsage);
  EXPECT_EQ(text(saveDeviceSettings(*client_, "", "personal")), msg::kEnterNameAndUsage);
  EXPECT_EQ(text(saveDeviceSettings(*client_, "pc", "family")), msg::kEnterNameAndUsage);
  EXPECT_TRUE(http_->requests.empty());

  http_->answer(200, "{}");
  // The caller passes only name and usage; the device id in the URL is the session's, and platform
  // and form are added by the call.
  ASSERT_EQ(text(saveDeviceSettings(*client_, name64, "shared")), "ok");
  EXPECT_EQ(http_->requests[0].url, "https://svc.example/mirvesta/api/devices/dev-self/settings");
  EXPECT_EQ(
      http_->body(0),
      (json::Value{
          {"name", name64}, {"usage", "shared"}, {"platform", "windows"}, {"form", "desktop"}}));
}

}  // namespace
}  // namespace velkoran::identity
