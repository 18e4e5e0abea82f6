#include "win7-client/window/display.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "win7-client/window/account_view_test.hpp"

namespace velkoran::window {
namespace {
using C = Control;

// Takes version and build from the settings, so the table below checks the choice of state and
// survives a new build number.
std::string withBuild(std::string_view state) {
  return std::string(state) + " · v" + std::string(settings::kVersion) + " / сборка" +
         std::to_string(settings::kBuild);
}

TEST(StatusLine, AgentStateFromTrueFlagsOnly) {
  struct Case {
    const char* name;
    json::Value view;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty view", json::Value::object(), message::kAgentUnavailable},
      {"not an object", json::Value::array({"online", "codex_connected"}),
       message::kAgentUnavailable},
      {"null", json::Value(nullptr), message::kAgentUnavailable},
      {"online only", {{"online", true}}, message::kAgentUnavailable},
      {"connected only", {{"codex_connected", true}}, message::kAgentUnavailable},
      {"connected, offline",
       {{"online", false}, {"codex_connected", true}},
       message::kAgentUnavailable},
      {"online and connected",
       {{"online", true}, {"codex_connected", true}},
       message::kAgentConnected},
      {"not busy",
       {{"online", true}, {"codex_connected", true}, {"busy", false}},
       message::kAgentConnected},
      {"busy and connected",
       {{"online", true}, {"codex_connected", true}, {"busy", true}},
       message::kAgentBusy},
      {"busy while offline", {{"online", false}, {"busy", true}}, message::kAgentBusy},
      {"busy alone", {{"busy", true}}, message::kAgentBusy},
      {"text true", {{"online", "true"}, {"codex_connected", true}}, message::kAgentUnavailable},
      {"number 1", {{"online", true}, {"codex_connected", 1}}, message::kAgentUnavailable},
      {"busy as text",
       {{"online", true}, {"codex_connected", true}, {"busy", "true"}},
       message::kAgentConnected},
      {"busy as 1", {{"busy", 1}}, message::kAgentUnavailable},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusLine(identity::readAccountView(c.view)), withBuild(c.want)) << c.name;
}

TEST(StatusLine, DefaultBuildText) {
  EXPECT_EQ(statusLine(identity::readAccountView(json::Value::object())),
            "AI основного устройства недоступен. История сохранена. · v0.8.1 / сборка11");
  EXPECT_EQ(statusLine(identity::readAccountView({{"online", true}, {"codex_connected", true}})),
            "Общий агент подключён · v0.8.1 / сборка11");
}

TEST(ConversationTitle, ThreadTitleOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<json::Value> view;
    std::string want;
  };
  const Case cases[] = {
      {"no view", std::nullopt, std::string(message::kDefaultTitle)},
      {"no title", json::Value{{"conversation_id", "A"}}, std::string(message::kDefaultTitle)},
      {"empty title", json::Value{{"thread_title", ""}}, std::string(message::kDefaultTitle)},
      {"number title", json::Value{{"thread_title", 12}}, std::string(message::kDefaultTitle)},
      {"null title", json::Value{{"thread_title", nullptr}}, std::string(message::kDefaultTitle)},
      {"title", json::Value{{"thread_title", "Ремонт кухни"}}, "Ремонт кухни"},
      {"blank title is still text", json::Value{{"thread_title", " "}}, " "},
  };
  for (const Case& c : cases) EXPECT_EQ(conversationTitle(viewFrom(c.view)), c.want) << c.name;
}

TEST(AgentReady, OnlineConnectedAndNotBusy) {
  struct Case {
    const char* name;
    std::optional<json::Value> view;
    bool want;
  };
  const Case cases[] = {
      {"no view", std::nullopt, false},
      {"ready", json::Value{{"online", true}, {"codex_connected", true}}, true},
      {"ready, busy false",
       json::Value{{"online", true}, {"codex_connected", true}, {"busy", false}}, true},
      {"busy", json::Value{{"online", true}, {"codex_connected", true}, {"busy", true}}, false},
      {"offline", json::Value{{"online", false}, {"codex_connected", true}}, false},
      {"not connected", json::Value{{"online", true}}, false},
      {"online as text", json::Value{{"online", "true"}, {"codex_connected", true}}, false},
      {"busy as text is not busy",
       json::Value{{"online", true}, {"codex_connected", true}, {"busy", "true"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(agentReady(viewFrom(c.view)), c.want) << c.name;
}

TEST(PairingText, GrantsThenPairingThenNotPaired) {
  struct Case {
    const char* name;
    bool granted;
    json::Value pairing;
    std::string_view want;
  };
  // The first row has both a grant and a pairing, which fixes their precedence. The last two show
  // that a pairing counts only as an object: text and a list are treated like none at all.
  const Case cases[] = {
      {"granted, pairing running", true, {{"code", "123"}}, message::kPaired},
      {"granted", true, nullptr, message::kPaired},
      {"pairing", false, {{"code", "123"}}, message::kWaitingForOwner},
      {"empty pairing object", false, json::Value::object(), message::kWaitingForOwner},
      {"nothing", false, nullptr, message::kNotPaired},
      {"pairing not an object", false, "123", message::kNotPaired},
      {"pairing a list", false, json::Value::array({"code"}), message::kNotPaired},
  };
  for (const Case& c : cases) {
    // A fresh state for each row keeps a grant from one case out of the next.
    service::IdentityState id;
    id.pairing = c.pairing;
    // One entry is enough, since pairingText asks only whether the map is empty and reads neither
    // key nor value.
    if (c.granted) id.grants["network|target"] = json::Value{{"grant", "x"}};
    EXPECT_EQ(pairingText(id), c.want) << c.name;
  }
}

// --- enableStates -----------------------------------------------------------

const std::set<int> kInstallAndAI = {104, 120};
const std::set<int> kSignInControls = {100, 101, 109};
const std::set<int> kSignedInControls = {211, 212, 254};
const std::set<int> kFileControls = {263, 264, 265, 266, 267, 269, 270, 271, 272, 273, 274};
const std::set<int> kPermissionBoxes = {105, 121, 250, 251, 252, 253, 261, 262};
constexpr int kCheckSubmission = 108;
constexpr int kSend = 102;

// Joins the groups into one set. An id present in two parts is kept once, so overlapping groups
// would go unnoticed here.
std::set<int> unite(std::initializer_list<std::set<int>> parts) {
  std::set<int> all;
  for (const auto& p : parts) all.insert(p.begin(), p.end());
  return all;
}

TEST(EnableStates, EveryControlOnceWithItsId) {
  const auto states = enableStates({});
  std::set<C> controls;
  std::set<int> ids;
  for (const auto& [control, enabled] : states) {
    EXPECT_TRUE(controls.insert(control).second) << "twice: " << static_cast<int>(control);
    ids.insert(spec(control).id);
  }
  EXPECT_EQ(states.size(), 29u);
  EXPECT_EQ(ids, unite({kInstallAndAI,
                        kSignInControls,
                        kSignedInControls,
                        kFileControls,
                        kPermissionBoxes,
                        {kCheckSubmission, kSend}}));
  // Id 211 is shared with the version text; the list must mean the button.
  EXPECT_TRUE(controls.count(C::kSignOut));
  EXPECT_FALSE(controls.count(C::kVersionText));
}

TEST(EnableStates, WhatEachActivityAllows) {
  struct Case {
    const char* name;
    Activity activity;
    std::set<int> enabled;
  };
  const Activity signedIn{.signedIn = true};
  const Activity ready{.signedIn = true, .agentReady = true};
  // Send is left out because it also needs a ready agent; rows that expect it add it themselves.
  const std::set<int> allSignedIn = unite(
      {kInstallAndAI, kSignedInControls, kFileControls, kPermissionBoxes, {kCheckSubmission}});
  // Each row lists exactly what stays usable. File work takes away the file controls and the
  // account buttons but not the permissions. Sending takes away the account buttons and both
  // submission buttons, yet leaves the file controls. An update leaves only the submission check,
  // whether or not someone is signed in. The uncertain row differs from the ready one by the send
  // button alone.
  const Case cases[] = {
      {"signed out, idle", {}, unite({kInstallAndAI, kSignInControls, {kCheckSubmission}})},
      {"signing in", {.accountBusy = true}, {kCheckSubmission}},
      {"signed in, agent not ready", signedIn, allSignedIn},
      {"signed in, agent ready", ready, unite({allSignedIn, {kSend}})},
      {"signing out while the agent is ready",
       {.signedIn = true, .accountBusy = true, .agentReady = true},
       {kCheckSubmission, kSend}},
      {"sending",
       {.signedIn = true, .sending = true, .agentReady = true},
       unite({kInstallAndAI, kFileControls, kPermissionBoxes})},
      {"uncertain", {.signedIn = true, .uncertain = true, .agentReady = true}, allSignedIn},
      {"sending and uncertain",
       {.signedIn = true, .sending = true, .uncertain = true, .agentReady = true},
       unite({kInstallAndAI, kFileControls, kPermissionBoxes})},
      {"updating", {.signedIn = true, .updating = true, .agentReady = true}, {kCheckSubmission}},
      {"updating, signed out", {.updating = true}, {kCheckSubmission}},
      {"file busy",
       {.signedIn = true, .fileBusy = true, .agentReady = true},
       unite({kInstallAndAI, kPermissionBoxes, {kCheckSubmission, kSend}})},
      {"file busy, signed out", {.fileBusy = true}, unite({kInstallAndAI, {kCheckSubmission}})},
      {"sending, signed out", {.sending = true}, kInstallAndAI},
  };
  for (const Case& c : cases) {
    // Only enabled ids are collected and the sets must be equal, so a control wrongly left on
    // fails the case just as one wrongly turned off does.
    std::set<int> enabled;
    for (const auto& [control, on] : enableStates(c.activity))
      if (on) enabled.insert(spec(control).id);
    EXPECT_EQ(enabled, c.enabled) << c.name;
  }
}

}  // namespace
}  // namespace velkoran::window
