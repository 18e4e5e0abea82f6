/*
 * Exercises status admission against a client with a scripted exchange, and report building
 * against fixed facts. The admission tables start from a frame and a client that pass, then break
 * one or more conditions; where several are broken, the expected code shows which check runs
 * first. The report tests hand statusInfo chosen diagnostics, well formed and malformed, so no
 * fact of the real PC enters the expected values.
 */
#include "win7-client/relay/status.hpp"

#include <gtest/gtest.h>

#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::relay {
namespace {

// Passes every admission rule as it stands. Each case edits a fresh copy, so no case sees
// another's changes.
json::Value admitted() {
  return {{"type", "command"},
          {"job_id", "j1"},
          {"command_id", "c-1"},
          {"sender_id", "host-1"},
          {"project_id", kProjectId},
          {"action", "run"},
          {"text", R"({"action":"status"})"}};
}

class AdmitStatusTest : public ::testing::Test {
 protected:
  // Grants what admission asks of the client: the permission, the trusted flag and a coordinator
  // equal to the frame's sender_id. A refusal in the frame table therefore comes from the frame.
  AdmitStatusTest() : client_(service::scriptedClient(http_)) {
    client_->setSession({"tok", "dev-1", "bob"});
    client_->setTrusted(true);
    client_->setCurrentCoordinator("host-1");
    client_->statusGrant(true);
  }
  std::string admit(const json::Value& frame) {
    const auto result = admitStatus(*client_, frame);
    return result ? "ok" : result.error().text;
  }

  // Declared before client_, so its null initialiser has run by the time the constructor passes it
  // to scriptedClient. In the other order the initialiser would overwrite whatever that call had
  // stored.
  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
};

TEST_F(AdmitStatusTest, FirstBrokenRuleDecides) {
  struct Case {
    const char* name;
    json::Value set;
    std::vector<std::string> omit;
    std::string want;
  };
  // Cases that break several rules fix the order. With sender, project, command id and text all
  // wrong, the sender decides; with full_access true and an empty command_id, the action rule wins
  // over the identifier rule.
  const std::vector<Case> cases = {
      {"admitted", {}, {}, "ok"},
      {"full access false", {{"full_access", false}}, {}, "ok"},
      {"spaces in the text", {{"text", R"(  {"action" :  "status"} )"}}, {}, "ok"},
      {"other sender", {{"sender_id", "host-2"}}, {}, "local_status_permission_denied"},
      {"no sender", {}, {"sender_id"}, "local_status_permission_denied"},
      {"other sender beats every later rule",
       {{"sender_id", "x"}, {"project_id", "p"}, {"command_id", "bad id"}, {"text", "x"}},
       {},
       "local_status_permission_denied"},
      {"other project", {{"project_id", "win7"}}, {}, "unsupported_action"},
      {"other action", {{"action", "status"}}, {}, "unsupported_action"},
      {"full access", {{"full_access", true}}, {}, "unsupported_action"},
      {"full access beats a bad id and text",
       {{"full_access", true}, {"command_id", ""}, {"text", "x"}},
       {},
       "unsupported_action"},
      {"command id not an identifier", {{"command_id", "c/1"}}, {}, "invalid_command"},
      {"command id a number", {{"command_id", 7}}, {}, "invalid_command"},
      {"empty job id", {{"job_id", ""}}, {}, "invalid_command"},
      {"bad id beats a bad text", {{"command_id", ""}, {"text", "x"}}, {}, "invalid_command"},
      {"text with another key", {{"text", R"({"action":"status","x":1})"}}, {}, "status_only"},
      {"text another action", {{"text", R"({"action":"youtube"})"}}, {}, "status_only"},
      {"text not JSON", {{"text", "status"}}, {}, "status_only"},
      {"text a list", {{"text", R"(["action"])"}}, {}, "status_only"},
      {"text repeats its key",
       {{"text", R"({"action":"status","action":"status"})"}},
       {},
       "status_only"},
      {"no text", {}, {"text"}, "status_only"},
  };
  for (const auto& c : cases) {
    json::Value frame = admitted();
    if (c.set.is_object()) frame.update(c.set);
    for (const auto& key : c.omit) frame.erase(key);
    EXPECT_EQ(admit(frame), c.want) << c.name;
  }
}

TEST_F(AdmitStatusTest, LocalAuthorityIsNeeded) {
  struct Case {
    const char* name;
    bool allow;
    bool trusted;
    std::string coordinator;
  };
  for (const auto& c : std::vector<Case>{{"status not allowed", false, true, "host-1"},
                                         {"device not trusted", true, false, "host-1"},
                                         {"no coordinator yet", true, true, ""}}) {
    // All three values are set in each round, because what the previous round withdrew is still in
    // the shared client.
    client_->statusGrant(c.allow);
    client_->setTrusted(c.trusted);
    client_->setCurrentCoordinator(c.coordinator);
    json::Value frame = admitted();
    // An empty sender equals the empty coordinator, so comparing the two would admit this frame;
    // the separate check for an empty coordinator is what refuses it.
    if (c.coordinator.empty()) frame["sender_id"] = "";
    EXPECT_EQ(admit(frame), "local_status_permission_denied") << c.name;
  }
}

class FixedSources final : public StatusSources {
 public:
  FixedSources(json::Value diagnostic, json::Value selfCheck)
      : diagnostic_(std::move(diagnostic)), selfCheck_(std::move(selfCheck)) {}

  std::string hostName() const override { return "PC-1"; }
  std::string osVersion() const override { return "6.1.7601"; }
  bool installedCopy() const override { return true; }
  json::Value updateDiagnostic() const override { return diagnostic_; }
  json::Value fileSelfCheck() const override { return selfCheck_; }

 private:
  const json::Value diagnostic_;
  const json::Value selfCheck_;
};

TEST_F(AdmitStatusTest, ReportDescribesThePcAndCutsDiagnostics) {
  client_->youTubeGrant(true);
  const std::string ascii(61, 'x');
  const json::Value report = statusInfo(
      client_.get(),
      FixedSources({{"phase", std::string(150, 'p')}, {"code", ascii + "яяяяяяяяяяяяяяяяяяяяя"}},
                   {{"state", "ok"}}));
  EXPECT_EQ(report["update_diagnostic"]["phase"], std::string(100, 'p'));
  // 61 bytes then two-byte characters: the cut falls inside the 20th one.
  const std::string code = report["update_diagnostic"]["code"];
  // 61 + 19 * 2 = 99 bytes are whole characters, and byte 100 is the first half of the next one.
  // The size is still 100 here because the replacement happens only when the canonical text is
  // written.
  EXPECT_EQ(code.size(), 100u);
  const std::string canonical = *velkoran::json::canonical(report["update_diagnostic"]);
  EXPECT_NE(canonical.find("\xEF\xBF\xBD"), std::string::npos) << "the broken character is U+FFFD";
  EXPECT_TRUE(velkoran::json::validUtf8(canonical));

  const json::Value rest = {{"file_selfcheck", {{"state", "ok"}}},
                            {"installed_copy", true},
                            {"youtube_open", true},
                            {"platform", "windows"},
                            {"architecture", "amd64"},
                            {"hostname", "PC-1"},
                            {"os_version", "6.1.7601"},
                            {"status_only", true},
                            {"ai_started", false}};
  for (const auto& [key, value] : rest.items()) EXPECT_EQ(report[key], value) << key;
  // The one key beyond rest is update_diagnostic, checked above. The count catches a key added to
  // the report without an expectation here.
  EXPECT_EQ(report.size(), rest.size() + 1);
}

TEST_F(AdmitStatusTest, UnreadableSourcesDegradeToEmptyValues) {
  const json::Value report =
      statusInfo(nullptr, FixedSources(json::Value::object(), json::Value::object()));
  EXPECT_EQ(report["update_diagnostic"], (json::Value{{"phase", ""}, {"code", ""}}));
  EXPECT_EQ(report["file_selfcheck"], json::Value::object());
  EXPECT_EQ(report["youtube_open"], false) << "no client, no permission";

  // Wrong types instead of missing values: a number and a null read as empty text, and an array
  // self-check becomes an empty object.
  const json::Value odd = statusInfo(
      client_.get(), FixedSources({{"phase", 7}, {"code", nullptr}}, json::Value::array()));
  EXPECT_EQ(odd["update_diagnostic"], (json::Value{{"phase", ""}, {"code", ""}}));
  EXPECT_EQ(odd["file_selfcheck"], json::Value::object());
}

}  // namespace
}  // namespace velkoran::relay
