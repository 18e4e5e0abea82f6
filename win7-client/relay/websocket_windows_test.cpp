// The WebSocket against the stand-in's relay: real sockets, real Schannel, a
// real upgrade, and reads and writes from two threads on one connection.
#include "win7-client/net/websocket_windows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "win7-client/base/text.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/identity/standin_account_windows_test.hpp"

namespace velkoran::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::WebSocket;

// The message limit passed to every dial; MessageLimitIsExact probes it at 350000 and 350001
// bytes.
constexpr std::size_t kLimit = 350000;

// Deadlines are points in time, not durations, so build one right at the call it bounds; a stored
// one keeps running down.
net::Deadline in(Clock::duration d) {
  return Clock::now() + d;
}

// Polls until `done` holds or ten seconds pass.
bool eventually(const std::function<bool()>& done) {
  const auto until = in(10s);
  while (!done()) {
    // The clock is read only after a failed try, so the condition is tested at least once, and
    // once more after the last sleep. A slow condition can stretch the total past ten seconds.
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A trusted device of a fresh account, and a relay that challenges no one,
// so that a hello with the device's token is answered with ready.
class RelayTest : public identity::StandInAccountTest {
 protected:
  void SetUp() override {
    identity::StandInAccountTest::SetUp();
    // Login has to come first: the approval below and every hello use the device id and token of
    // the session it creates.
    ASSERT_EQ(text(identity::login(*client_, user_, identity::kStandInPassword, "Win7 · WS")),
              "ok");
    deviceId_ = client_->session().deviceId;
    standIn_.call("POST", "devices/approve", {{"device_id", deviceId_}, {"trusted", true}});
    standIn_.call("POST", "relay/challenge", {{"mode", "never"}});
  }

  std::string plainUrl() {
    return "ws://127.0.0.1:" + std::to_string(standIn_.port()) + "/mirvesta/bridge";
  }
  static std::string tlsUrl(int port) {
    return "wss://localhost:" + std::to_string(port) + "/mirvesta/bridge";
  }

  // The dialer lives only for this call, so the socket it returns must work without it. A failed
  // dial comes back as a value, which lets a test check the error text.
  static Result<std::unique_ptr<WebSocket>> dial(const std::string& url,
                                                 std::vector<std::string> roots,
                                                 net::Deadline deadline) {
    auto dialer = net::newWebSocketDialer({std::move(roots)});
    EXPECT_TRUE(dialer);
    if (!dialer) return fail("no dialer");
    return (*dialer)->dial(url, kLimit, deadline);
  }

  // Dialed, hello written and ready read: a session the relay serves.
  std::unique_ptr<WebSocket> open(const std::string& url, std::vector<std::string> roots) {
    auto ws = dial(url, std::move(roots), in(12s));
    EXPECT_EQ(text(ws), "ok");
    if (!ws) return nullptr;
    // The token is read from the client at each open, and the newline ends the hello frame.
    const json::Value hello = {{"token", client_->session().token}};
    EXPECT_EQ(text((*ws)->write(hello.dump() + "\n", in(10s))), "ok");
    // The ready has to be consumed here, or a test's first read would get it instead of the
    // message the test sent.
    auto ready = (*ws)->read(in(10s));
    EXPECT_EQ(text(ready), "ok");
    if (ready) {
      const json::Value frame = json::Value::parse(*ready, nullptr, false);
      EXPECT_EQ(frame.value("type", ""), "ready") << *ready;
      EXPECT_EQ(frame.value("device_id", ""), deviceId_) << *ready;
    }
    // The EXPECT checks above don't leave the function, so null means only that the dial failed.
    // After a bad hello or ready the socket is still returned, with the test already marked as
    // failed.
    return std::move(*ws);
  }

  json::Value newestSession() {
    const json::Value sessions =
        standIn_.call("GET", "relay/sessions?device_id=" + deviceId_)["sessions"];
    return sessions.empty() ? json::Value() : sessions.back();
  }
  // The direction is seen from the relay: "in" holds the frames this client wrote.
  json::Value framesIn(int session) {
    return standIn_.call("GET",
                         "relay/frames?direction=in&session=" + std::to_string(session))["frames"];
  }
  // Takes the body by value to add the device id; the relay is told which device to send to, not
  // which session.
  void relaySend(json::Value body) {
    body["device_id"] = deviceId_;
    standIn_.call("POST", "relay/send", body);
  }

  std::string deviceId_;
};

// The relay over plain TCP to loopback and over TLS to the stand-in's test
// root: every session behaviour holds for both.
class RelaySessionTest : public RelayTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    if (GetParam()) tlsPort_ = standIn_.startTls("good");
  }
  void TearDown() override {
    if (tlsPort_) standIn_.call("POST", "tls/close", {{"port", tlsPort_}});
    RelayTest::TearDown();
  }
  // Hides the two-argument open, so the session tests call open() the same way for both schemes
  // and the parameter picks address and roots.
  std::unique_ptr<WebSocket> open() {
    if (!GetParam()) return RelayTest::open(plainUrl(), net::pinnedRootPems());
    return RelayTest::open(tlsUrl(tlsPort_), {standIn_.rootPem()});
  }

  // Zero means that no TLS listener was started, which is how TearDown knows there is nothing to
  // close.
  int tlsPort_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Schemes, RelaySessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(RelaySessionTest, UpgradeCarriesOnlyItsOwnHeaders) {
  auto ws = open();
  ASSERT_TRUE(ws);
  const json::Value session = newestSession();
  EXPECT_EQ(session["phase"], "ready");
  EXPECT_EQ(session["tls"], GetParam());

  // SetUp makes no upgrade request, so the single one found here is from the open above.
  const json::Value upgrades = standIn_.requests("bridge");
  ASSERT_EQ(upgrades.size(), 1u);
  // HTTP header names ignore case, so they are lowered before comparing. The sets must be equal:
  // an extra header fails the test just as a missing one does.
  std::set<std::string> names;
  for (const auto& [name, value] : upgrades[0]["headers"].items())
    names.insert(base::toLower(name));
  const std::set<std::string> expected = {"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"};
  EXPECT_EQ(names, expected) << upgrades[0]["headers"].dump();
}

TEST_P(RelaySessionTest, MessageLimitIsExact) {
  auto ws = open();
  ASSERT_TRUE(ws);
  relaySend({{"size", kLimit}});
  const auto atLimit = ws->read(in(10s));
  ASSERT_EQ(text(atLimit), "ok");
  EXPECT_EQ(atLimit->size(), kLimit);
  EXPECT_TRUE(json::Value::parse(*atLimit, nullptr, false).is_object());

  // One byte past the limit must fail the read with an error, not deliver a shortened message.
  relaySend({{"size", kLimit + 1}});
  EXPECT_EQ(text(ws->read(in(10s))),
            "read: The WebSocket message exceeded the locally configured limit");
}

TEST_P(RelaySessionTest, WriteGoesThroughWhileAReadWaits) {
  auto ws = open();
  ASSERT_TRUE(ws);
  // The read's deadline is far beyond the write's, so the read is still waiting while the write
  // runs. The pause below gives its thread time to get into that wait.
  auto reading = std::async(std::launch::async, [&] { return ws->read(in(30s)); });
  std::this_thread::sleep_for(300ms);

  const auto start = Clock::now();
  EXPECT_EQ(text(ws->write(R"({"type":"ping"})"
                           "\n",
                           in(10s))),
            "ok");
  // Five seconds is less than both the write's 10 s and the read's 30 s, so a write held up until
  // either deadline fails here.
  EXPECT_LT(Clock::now() - start, 5s) << "the write waited behind the read";
  // The write can return before the relay has counted the ping, so the count is polled.
  EXPECT_TRUE(eventually([&] { return newestSession()["pings"] == 1; }));

  // The read that waited across the write still gets the next message whole.
  relaySend({{"frame", {{"type", "note"}, {"n", 1}}}});
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  const auto got = reading.get();
  ASSERT_EQ(text(got), "ok");
  EXPECT_EQ(json::Value::parse(*got, nullptr, false), json::Value({{"type", "note"}, {"n", 1}}));
}

// Messages both ways at once, some larger than a TLS record, must each
// arrive whole and in order on both sides.
TEST_P(RelaySessionTest, ConcurrentReadsAndWritesStayIntact) {
  auto ws = open();
  ASSERT_TRUE(ws);
  const int session = newestSession()["id"];
  // Padding grows with the index: writes reach 19 * 3000 = 57000 bytes and relay messages 19 *
  // 2500 = 47500. A TLS record holds at most 16384 bytes of plaintext, so writes span several from
  // index 6 (18000) and reads from index 7 (17500), all well under kLimit.
  constexpr int kEach = 20;
  // A future from std::async waits for its thread when destroyed. Both futures are declared after
  // ws, so on an early exit the threads finish before the socket goes away.
  auto reading = std::async(std::launch::async, [&] {
    std::vector<json::Value> got;
    for (int i = 0; i < kEach; ++i) {
      auto message = ws->read(in(30s));
      // Stopping at the first failure leaves a short list, which the size check below reports.
      if (!message) break;
      got.push_back(json::Value::parse(*message, nullptr, false));
    }
    return got;
  });
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEach; ++i) {
      const json::Value frame = {{"type", "note"}, {"n", i}, {"pad", std::string(i * 3000, 'w')}};
      // Returns the index of the write that failed, so a mismatch with kEach tells how far the
      // writer got.
      if (!ws->write(frame.dump() + "\n", in(10s))) return i;
    }
    return kEach;
  });
  for (int i = 0; i < kEach; ++i)
    relaySend({{"frame", {{"type", "note"}, {"n", i}, {"pad", std::string(i * 2500, 'r')}}}});

  ASSERT_EQ(writing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(writing.get(), kEach);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  const auto got = reading.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(got[i].value("n", -1), i);
    EXPECT_EQ(got[i].value("pad", "").size(), static_cast<std::size_t>(i * 2500));
  }

  json::Value notes;
  // Each try fetches the full frame list, so the notes are collected from scratch to avoid
  // counting any twice. Filtering by type leaves out other frames of the session.
  ASSERT_TRUE(eventually([&] {
    notes = json::Value::array();
    for (const auto& f : framesIn(session))
      if (f["type"] == "note") notes.push_back(f);
    return notes.size() == kEach;
  })) << notes.size();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(notes[i]["json"].value("n", -1), i);
    EXPECT_EQ(notes[i]["json"].value("pad", "").size(), static_cast<std::size_t>(i * 3000));
  }
  EXPECT_EQ(newestSession()["phase"], "ready");
}

TEST_P(RelaySessionTest, CloseFromAnotherThreadEndsAWaitingRead) {
  auto ws = open();
  ASSERT_TRUE(ws);
  auto reading = std::async(std::launch::async, [&] { return ws->read(in(30s)); });
  std::this_thread::sleep_for(300ms);

  ws->close();
  // The read could wait 30 s by itself, so finishing within 5 s shows that close ended it.
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "close did not wake the read";
  // A read under way when the socket closes reports the error with the "read: " prefix; calls
  // started after the close are refused without it.
  EXPECT_EQ(text(reading.get()), "read: connection closed");
  // A second close must do no harm, and later calls must fail at once with the same plain error.
  ws->close();
  EXPECT_EQ(text(ws->read(in(5s))), "connection closed");
  EXPECT_EQ(text(ws->write(R"({"type":"ping"})", in(5s))), "connection closed");
  // The relay sees the connection end.
  EXPECT_TRUE(eventually([&] { return !newestSession()["closed"].is_null(); }));
}

TEST_P(RelaySessionTest, ReadFailsWhenNothingComesOrThePeerCloses) {
  struct Case {
    const char* name;
    bool relayCloses;
    Clock::duration deadline;
    Clock::duration earliest;  // a read that fails sooner did not wait
    std::string want;          // the start of the error
  };
  // The first case allows 100 ms of slack below its 1 s deadline. The second has a 30 s deadline
  // but must end within the 10 s checked below, so only the relay's close can satisfy it.
  const Case cases[] = {
      {"deadline passes", false, 1s, 900ms, "read: "},
      {"relay closes", true, 30s, 0s, "read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = open();
    ASSERT_TRUE(ws);
    if (c.relayCloses) standIn_.call("POST", "relay/close", {{"session", newestSession()["id"]}});
    const auto start = Clock::now();
    EXPECT_TRUE(text(ws->read(in(c.deadline))).starts_with(c.want)) << c.name;
    EXPECT_GE(Clock::now() - start, c.earliest);
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

// Not parameterized, since each case brings its own address and scheme.
TEST_F(RelayTest, FailedDialsEndByTheDeadline) {
  const int tlsPort = standIn_.startTls("good");
  struct Case {
    const char* name;
    std::string url;
    json::Value script;  // for the upgrade request, when any
    bool pinTestRoot;
    Clock::duration deadline;
    std::string want;  // the start of the error
  };
  // The last case pins the test root, so its refusal can't come from the certificate and must come
  // from the scheme.
  const Case cases[] = {
      {"upgrade refused",
       plainUrl(),
       {{"path", "bridge"}, {"status", 503}},
       false,
       5s,
       "upgrade refused (503)"},
      {"upgrade answered late",
       plainUrl(),
       {{"path", "bridge"}, {"delay", 4}},
       false,
       1500ms,
       "upgrade: "},
      {"real pins on the test chain", tlsUrl(tlsPort), nullptr, false, 5s,
       "certificate chain refused ("},
      {"nothing listens", "ws://127.0.0.1:1/mirvesta/bridge", nullptr, false, 5s, "connect"},
      {"not a WebSocket address",
       "https://localhost:" + std::to_string(tlsPort) + "/mirvesta/bridge", nullptr, true, 5s,
       "unsupported WebSocket address scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.is_null()) standIn_.script(c.script);
    const auto start = Clock::now();
    const auto ws =
        dial(c.url, c.pinTestRoot ? std::vector{standIn_.rootPem()} : net::pinnedRootPems(),
             in(c.deadline));
    EXPECT_TRUE(text(ws).starts_with(c.want)) << text(ws);
    // Two seconds of slack: the late upgrade has to fail within 1.5 + 2 = 3.5 s, before its answer
    // is due at 4 s. A dial that sat out the delay would fail this check.
    EXPECT_LT(Clock::now() - start, c.deadline + 2s);
  }
  // Only the scripted upgrades reached the service; the real pins stopped the
  // TLS one before a byte of it was sent.
  EXPECT_EQ(standIn_.requests("bridge").size(), 2u);
  standIn_.call("POST", "tls/close", {{"port", tlsPort}});
}

}  // namespace
}  // namespace velkoran::relay
