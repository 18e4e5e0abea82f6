// Relay sessions against the service stand-in's relay: the real WebSocket
// over loopback, a device signed in through the remembered sign-in, and the
// relay checking the proof, the snapshot and every job state it receives.
#include "win7-client/relay/fake_host_test.hpp"
#include "win7-client/relay/node.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "win7-client/identity/signin.hpp"
#include "win7-client/identity/standin_account_windows_test.hpp"
#include "win7-client/net/websocket_windows.hpp"
#include "win7-client/relay/status.hpp"
#include "win7-client/relay/status_windows.hpp"

namespace velkoran::relay {
namespace {
using namespace std::chrono_literals;

// Beast's refusal of a message over the dial's limit.
constexpr std::string_view kTooBig =
    "read: The WebSocket message exceeded the locally configured limit";

class RelayStandInTest : public identity::StandInAccountTest {
 protected:
  void SetUp() override {
    identity::StandInAccountTest::SetUp();
    ASSERT_EQ(text(identity::login(*client_, user_, identity::kStandInPassword, "Win7 · RELAY")),
              "ok");
    device_ = client_->session().deviceId;
    standIn_.call("POST", "devices/approve", {{"device_id", device_}, {"trusted", true}});
    ASSERT_EQ(text(identity::refresh(*client_)), "ok");
    client_->statusGrant(true);
    auto dialer = net::newWebSocketDialer({net::pinnedRootPems()});
    ASSERT_TRUE(dialer);
    dialer_ = std::move(*dialer);
    node_ = std::make_unique<FakeNode>(*client_, *dialer_);
    node_->onStatus = [this] {
      relay::SystemStatusSources sources(store_, [this] { return store_; });
      return relay::statusInfo(client_.get(), sources);
    };
    node_->timings.keepAlive = 1s;
    // Far beyond every wait below, so a session that ends in time ended for
    // the reason the test names, never at its read limit.
    node_->timings.read = 60s;
  }
  void TearDown() override {
    stop_.close();
    if (serving_.valid()) serving_.wait();
    identity::StandInAccountTest::TearDown();
  }

  void serveInBackground() {
    serving_ = std::async(std::launch::async, [this] { return node_->serveOnce(stop_); });
  }
  // Returns a text on a timeout, so a session that hangs shows up in the comparison instead of
  // blocking in get(). The result can be taken only once for each serveInBackground().
  std::string ended(std::chrono::seconds limit = 15s) {
    if (serving_.wait_for(limit) != std::future_status::ready) return "still serving";
    return text(serving_.get());
  }
  json::Value session(int id) {
    const json::Value sessions =
        standIn_.call("GET", "relay/sessions?device_id=" + device_)["sessions"];
    for (const auto& s : sessions)
      if (s["id"] == id) return s;
    return nullptr;
  }
  // The newest session of the device once it has reached `phase`.
  json::Value readySession(const std::string& phase = "ready") {
    // 200 tries 50 ms apart, so about ten seconds before it gives up. The last entry of the list
    // is taken as the newest session.
    for (int i = 0; i < 200; ++i) {
      const json::Value sessions =
          standIn_.call("GET", "relay/sessions?device_id=" + device_)["sessions"];
      if (!sessions.empty() && sessions.back()["phase"] == phase) return sessions.back();
      std::this_thread::sleep_for(50ms);
    }
    // ASSERT macros work only in functions that return void, so the helpers record a failure and
    // return an empty value.
    ADD_FAILURE() << "no relay session reached " << phase;
    return nullptr;
  }
  // The job's states once it has a final one: "state:detail" each.
  std::vector<std::string> finalStates(const std::string& jobId) {
    for (int i = 0; i < 200; ++i) {
      const json::Value jobs = standIn_.call("GET", "relay/jobs?job_id=" + jobId)["jobs"];
      // A job can be listed before its first state arrives, with a null state, and "accepted" is
      // only the first of two. Both mean that the wait goes on.
      if (!jobs.empty() && jobs[0]["state"] != "accepted" && !jobs[0]["state"].is_null()) {
        std::vector<std::string> out;
        for (const auto& s : jobs[0]["states"])
          out.push_back(s["state"].get<std::string>() + ":" + s["detail"].get<std::string>());
        return out;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << jobId << " has no final state";
    return {};
  }
  // The stand-in's record says the device, not the relay, ended the session.
  bool closedByDevice(const json::Value& id) {
    for (int i = 0; i < 100; ++i) {
      const json::Value s = session(id);
      if (!s["closed"].is_null()) {
        const std::string why = s["close_reason"];
        EXPECT_TRUE(why.starts_with("closed by the device")) << why;
        return why.starts_with("closed by the device");
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the stand-in still holds session " << id;
    return false;
  }
  json::Value command(const json::Value& fields) {
    json::Value body = fields;
    body["device_id"] = device_;
    return standIn_.call("POST", "relay/command", body)["frame"];
  }

  std::string device_;
  std::unique_ptr<net::WebSocketDialer> dialer_;
  std::unique_ptr<FakeNode> node_;
  base::StopSignal stop_;
  // Declared last and so destroyed first. A future from std::async waits for its task when
  // destroyed, and the task still uses the node, the dialer and the stop signal above.
  std::future<Status> serving_;
};

TEST_F(RelayStandInTest, ChallengedDeviceProvesItselfAndReportsItsStatus) {
  serveInBackground();
  const json::Value s = readySession();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["proof"], "accepted");
  EXPECT_TRUE(s["challenge"].is_object());
  EXPECT_EQ(s["snapshot_problems"], json::Value::array());

  const json::Value sent = command({{"command_id", "c-1"}});
  const auto states = finalStates(sent["job_id"]);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], "accepted:Проверка состояния Win7");
  ASSERT_TRUE(states[1].starts_with("completed:"));
  // "completed:" is ten characters long; the report starts right after it.
  const json::Value report = json::Value::parse(states[1].substr(10));
  EXPECT_EQ(report["device_id"], device_);
  EXPECT_EQ(report["action_id"], "c-1");
  EXPECT_EQ(report["os_version"], "6.1.7601") << "Wine reports Windows 7 SP1";
  EXPECT_FALSE(report["hostname"].get<std::string>().empty());
  EXPECT_EQ(report["installed_copy"], false);
  EXPECT_EQ(report["youtube_open"], false);

  // The same command id under a new job, so the node has to answer from its cache.
  const json::Value again = command({{"command_id", "c-1"}});
  EXPECT_EQ(finalStates(again["job_id"])[1], states[1]) << "the cached report, byte for byte";
  const json::Value wrong =
      command({{"command_id", "c-2"}, {"text", R"({"action":"status","x":1})"}});
  EXPECT_EQ(finalStates(wrong["job_id"]), std::vector<std::string>{"failed:status_only"});

  stop_.close();
  EXPECT_EQ(ended(), "read: connection closed") << "the stop signal closes the connection";
  EXPECT_TRUE(closedByDevice(s["id"]));
}

TEST_F(RelayStandInTest, HandshakeRefusals) {
  struct Case {
    const char* fault;
    std::string want;
    // How far the device got: "none" when the session ended before a proof was sent, "accepted"
    // when the proof passed and the ready frame after it was refused.
    const char* proof;
  };
  const std::vector<Case> cases = {
      {"bad_hash", std::string(identity::message::kBridgeMismatch), "none"},
      {"ready_other_device", "node_not_accepted", "accepted"},
      {"unknown_first_frame", "node_not_accepted", "none"},
      {"stall_after_hello", "node_not_accepted", "none"},
  };
  for (const auto& c : cases) {
    standIn_.call("POST", "relay/challenge", {{"mode", "auto"}, {"fault", c.fault}});
    // The stalled case ends only at the read limit. Two seconds keeps it well inside the 15
    // seconds of ended(), where the fixture's 60 would not.
    node_->timings.read = 2s;
    serveInBackground();
    EXPECT_EQ(ended(), c.want) << c.fault;
    const json::Value sessions =
        standIn_.call("GET", "relay/sessions?device_id=" + device_)["sessions"];
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.back()["proof"], c.proof) << c.fault;
    // No snapshot may leave the device before a valid ready, whatever the fault.
    EXPECT_EQ(sessions.back()["snapshot"], nullptr) << c.fault;
  }
}

TEST_F(RelayStandInTest, PlainSessionIsServedWithoutChallenge) {
  standIn_.call("POST", "relay/challenge", {{"mode", "never"}});
  serveInBackground();
  const json::Value s = readySession();
  EXPECT_EQ(s["challenge"], nullptr);
  EXPECT_EQ(s["snapshot_problems"], json::Value::array());
}

TEST_F(RelayStandInTest, OversizeMessageEndsTheSessionAndTheLimitItselfIsRead) {
  serveInBackground();
  const json::Value s = readySession();
  standIn_.call("POST", "relay/send", {{"session", s["id"]}, {"size", 350000}});
  // The completed job proves that the 350,000 byte message was read and passed over. One byte
  // more, below, ends the session in the read.
  const json::Value sent = command({{"command_id", "c-1"}});
  EXPECT_EQ(finalStates(sent["job_id"]).size(), 2u) << "still serving after 350,000 bytes";

  standIn_.call("POST", "relay/send", {{"session", s["id"]}, {"size", 350001}});
  EXPECT_EQ(ended(), kTooBig);
}

TEST_F(RelayStandInTest, KeepAlivePingsThenClosesAfterSignOut) {
  serveInBackground();
  const json::Value s = readySession();
  // Pings come once a second, so two take about two seconds; the loop allows about ten.
  for (int i = 0; i < 100 && session(s["id"])["pings"] < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(session(s["id"])["pings"], 2);
  EXPECT_GE(session(s["id"])["snapshots"], 3);

  ASSERT_EQ(text(identity::logout(*client_)), "ok");
  // A tick is at most a second away and the read limit is 60 seconds, so an end within five can
  // only come from the keep-alive.
  EXPECT_EQ(ended(5s), "read: connection closed") << "closed at the keep-alive's next tick";
  EXPECT_TRUE(closedByDevice(s["id"]));
  EXPECT_EQ(text(node_->serveOnce(stop_)), "not trusted");
}

}  // namespace
}  // namespace velkoran::relay
