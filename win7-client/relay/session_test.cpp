#include <gtest/gtest.h>

#include <future>

#include "win7-client/identity/remembered_signin.hpp"
#include "win7-client/net/fake_websocket_test.hpp"
#include "win7-client/relay/fake_host_test.hpp"
#include "win7-client/relay/node.hpp"
#include "win7-client/relay/status.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::relay {
namespace {
using namespace std::chrono_literals;

// The default id is the one the fixture signs in with, so ready() is accepted and ready("dev-9")
// is refused.
json::Value ready(const std::string& device = "dev-1") {
  return {{"type", "ready"}, {"device_id", device}};
}

// A command that passes every status rule under the fixture's settings. The inner command travels
// as JSON text inside a string, so tests that break it replace "text" with another string, not
// with an object.
json::Value statusCommand(const std::string& jobId, const std::string& commandId) {
  return {{"type", "command"},
          {"job_id", jobId},
          {"command_id", commandId},
          {"sender_id", "host-1"},
          {"project_id", kProjectId},
          {"action", "run"},
          {"text", R"({"action":"status"})"}};
}

class RelaySessionTest : public ::testing::Test {
 protected:
  RelaySessionTest() : client_(service::scriptedClient(http_)), node_(*client_, dialer_) {
    client_->setSession({"tok", "dev-1", "bob"});
    client_->setTrusted(true);
    client_->setCurrentCoordinator("host-1");
    client_->statusGrant(true);
    node_.onStatus = [this] { return json::Value{{"report", ++reports_}}; };
    node_.timings.keepAlive = 1h;  // only the keep-alive tests tick
  }

  // Looked up through the dialer on each call, so it follows a relay that a test swaps in between
  // sessions.
  net::FakeRelay& relay() { return *dialer_.relay; }
  Status serve() { return node_.serveOnce(stop_); }
  // The job_state frames of one job: "state:detail" each.
  std::vector<std::string> job(const std::string& jobId) {
    std::vector<std::string> out;
    // The defaults matter: the hello frame has no "type" and many frames have no "job_id", and
    // those must be skipped. With an empty jobId this finds answers that carry an empty id, which
    // one test expects not to exist.
    for (const auto& f : relay().written())
      if (f.value("type", "") == "job_state" && f.value("job_id", "") == jobId)
        out.push_back(f["state"].get<std::string>() + ":" + f["detail"].get<std::string>());
    return out;
  }
  // Static, so the waitWritten() predicates can call it without capturing the fixture.
  static std::size_t countType(const std::vector<json::Value>& frames, const std::string& type) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const json::Value& f) { return f.value("type", "") == type; });
  }

  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
  net::FakeDialer dialer_;
  FakeNode node_;
  base::StopSignal stop_;
  int reports_ = 0;
};

TEST_F(RelaySessionTest, HelloThenSnapshotAfterReadyWithoutChallenge) {
  // Both grants are set before serving, because the snapshot expected below shows them as
  // youtube_open and desktop_permissions.
  client_->youTubeGrant(true);
  client_->setDesktopGrant("audio", true);
  relay().queue(ready());
  const auto ended = serve();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "peer went away") << "a read failure ends the session as it is";

  EXPECT_EQ(dialer_.urls, std::vector<std::string>{"wss://svc.example/mirvesta/bridge"});
  // The dial carries the largest message the session will read, 350,000 bytes.
  EXPECT_EQ(dialer_.limits, std::vector<std::size_t>{350'000});
  const auto frames = relay().written();
  ASSERT_EQ(frames.size(), 2u);
  // The hello is the token alone, without a "type".
  EXPECT_EQ(frames[0], (json::Value{{"token", "tok"}}));
  const json::Value project = {{"id", "win7-native-v1"},
                               {"name", "Windows7 · управление"},
                               {"youtube_open", true},
                               {"desktop_signed", true},
                               {"desktop_permissions", {{"audio", true}}},
                               {"file_dispatch", false},
                               {"pairing_ready", false}};
  const json::Value snapshot = {
      {"type", "snapshot"},
      {"app_version", "win7-control-0.8.1+11"},
      {"codex_connected", false},
      {"busy", false},
      {"selected_id", "win7-native-v1"},
      {"thread_title", "Windows7 · состояние устройства"},
      {"projects", {project}},
      {"messages",
       {{{"role", "assistant"},
         {"text",
          "Нативный клиент Windows7 подключён. Локального AI нет. Разрешаемые действия: "
          "диагностика и YouTube по локальным разрешениям."}}}},
      {"phase", "Win7 подключён; используется общий AI сети"},
      {"full_access", false},
      {"project_selection", false},
      {"file_transfer", false},
      {"dictation", false}};
  // Compares the whole object, so a key added to the snapshot fails here as well as a missing or
  // changed one.
  EXPECT_EQ(frames[1], snapshot);
  // The line end is only visible in the raw text, as written() returns parsed frames.
  for (const auto& text : relay().writtenText()) EXPECT_EQ(text.back(), '\n');
}

// The first incoming frame decides the handshake. A valid ready in second place does not rescue
// it, and a read that fails at this stage is reported as node_not_accepted, whereas after ready
// the same failure keeps its own text.
TEST_F(RelaySessionTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> incoming;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ready for another device", {ready("dev-9").dump()}, "node_not_accepted"},
      {"first frame not JSON", {"hello?"}, "node_not_accepted"},
      {"first frame a list", {"[1]"}, "node_not_accepted"},
      {"nothing at all", {}, "node_not_accepted"},
      {"another frame first", {R"({"type":"welcome"})", ready().dump()}, "node_not_accepted"},
      // No identity store: the signing error ends it, and no proof is sent.
      {"challenge without a device key",
       {R"({"type":"remembered_challenge","context":{}})"},
       std::string(identity::message::kNoKeyStore)},
  };
  for (const auto& c : cases) {
    // A fresh relay for each case, so the count of written frames below covers this session alone
    // and not the hellos of earlier cases.
    dialer_.relay = std::make_shared<net::FakeRelay>();
    for (const auto& m : c.incoming) relay().queue(m);
    const auto ended = serve();
    ASSERT_FALSE(ended) << c.name;
    EXPECT_EQ(ended.error().text, c.want) << c.name;
    EXPECT_EQ(relay().written().size(), 1u) << c.name << ": only the hello";
  }
}

TEST_F(RelaySessionTest, NothingIsDialledWhenTheDeviceCannotServe) {
  // Trust is checked before the dial, so the list of dialled addresses stays empty.
  client_->setTrusted(false);
  EXPECT_EQ(serve().error().text, "not trusted");
  EXPECT_TRUE(dialer_.urls.empty());

  client_->setTrusted(true);
  dialer_.refuse = true;
  EXPECT_EQ(serve().error().text, "node_connection_unavailable");
}

TEST_F(RelaySessionTest, CommandsAreAnsweredInArrivalOrder) {
  relay().queue(ready());
  // A frame of an unknown type gets no answer and does not end the session; the commands queued
  // after it are still served.
  relay().queue(json::Value{{"type", "noise"}, {"job_id", "j0"}});
  json::Value emptyJob = statusCommand("", "c0");
  relay().queue(emptyJob);
  relay().queue(statusCommand("j1", "c1"));
  relay().queue(statusCommand("j2", "c1"));  // the same command id again
  relay().queue(statusCommand("j3", "c2"));
  json::Value notJson = statusCommand("j4", "c4");
  // This text and the one with an extra key fail before any "accepted" is written, so j4 and j5
  // have one frame each where admitted commands have two.
  notJson["text"] = "not json";
  relay().queue(notJson);
  json::Value extraKey = statusCommand("j5", "c5");
  extraKey["text"] = R"({"action":"status","x":1})";
  relay().queue(extraKey);
  json::Value spaced = statusCommand("j6", "c6");
  // The inner text is parsed and not compared byte by byte, so extra spaces change nothing.
  spaced["text"] = R"( { "action" : "status" } )";
  relay().queue(spaced);
  json::Value fullAccess = statusCommand("j7", "c7");
  // Only a true full_access is refused; j8 sends the key with false and is served.
  fullAccess["full_access"] = true;
  relay().queue(fullAccess);
  json::Value noFullAccess = statusCommand("j8", "c8");
  noFullAccess["full_access"] = false;
  relay().queue(noFullAccess);
  json::Value youtube = statusCommand("j9", "c9");
  // YouTube was not granted in this test. Unlike a refused status command, this one is first
  // accepted and then failed, so the permission check comes after the first answer.
  youtube["text"] = R"({"action":"youtube.open","video_id":"abc"})";
  relay().queue(youtube);
  json::Value desktop = statusCommand("j10", "c10");
  desktop["text"] = R"({"kind":"desktop-command","action":"file.read"})";
  relay().queue(desktop);
  (void)serve();

  std::vector<std::string> order;
  for (const auto& f : relay().written())
    if (f.value("type", "") == "job_state") order.push_back(f["job_id"]);
  // Pairs such as j1, j1, j2, j2 show that one job gets its final state before the next job gets
  // its first.
  EXPECT_EQ(order, (std::vector<std::string>{"j1", "j1", "j2", "j2", "j3", "j3", "j4", "j5", "j6",
                                             "j6", "j7", "j8", "j8", "j9", "j9", "j10", "j10"}));

  const std::string accepted = "accepted:Проверка состояния Win7";
  EXPECT_EQ(job("j0"), std::vector<std::string>{});
  EXPECT_EQ(job(""), std::vector<std::string>{}) << "an empty job id gets no answer";
  ASSERT_EQ(job("j1").size(), 2u);
  EXPECT_EQ(job("j1")[0], accepted);
  EXPECT_EQ(job("j1")[1], job("j2")[1]) << "a repeated command id gets the first report";
  EXPECT_NE(job("j1")[1], job("j3")[1]) << "a new command id gets a fresh report";
  EXPECT_EQ(job("j4"), std::vector<std::string>{"failed:status_only"});
  EXPECT_EQ(job("j5"), std::vector<std::string>{"failed:status_only"});
  EXPECT_EQ(job("j6")[0], accepted);
  EXPECT_EQ(job("j7"), std::vector<std::string>{"failed:unsupported_action"});
  EXPECT_EQ(job("j8")[0], accepted);
  EXPECT_EQ(job("j9"), (std::vector<std::string>{"accepted:Проверка команды YouTube",
                                                 "failed:local_youtube_permission_denied"}));
  // A desktop command without the main device's signature never reaches an executor.
  EXPECT_EQ(job("j10"), (std::vector<std::string>{"accepted:Проверка подписанной команды",
                                                  "failed:desktop_signature_required"}));

  // Cuts off the "completed:" prefix; the rest of the detail is the report as JSON text.
  const json::Value report =
      json::Value::parse(job("j1")[1].substr(std::string("completed:").size()));
  // Only "report" comes from the fixture's hook. The other keys are added by the node, with
  // action_id taken from the command id and not from the job id.
  EXPECT_EQ(report, (json::Value{{"report", 1},
                                 {"schema", 1},
                                 {"action_id", "c1"},
                                 {"device_id", "dev-1"},
                                 {"ai_started", false},
                                 {"app_version", "win7-control-0.8.1+11"}}));
  EXPECT_EQ(job("j1")[1], "completed:" + *velkoran::json::canonical(report))
      << "the detail is canonical";
}

TEST_F(RelaySessionTest, FailedResultJournalReportsAndCachesNothing) {
  int saves = 0;
  node_.onSaveResult = [&](const std::string& id, const json::Value& report) -> Status {
    EXPECT_EQ(id, "c1");
    EXPECT_EQ(report["action_id"], "c1");
    if (++saves == 1) return fail("disk full");
    return {};
  };
  relay().queue(ready());
  relay().queue(statusCommand("j1", "c1"));
  relay().queue(statusCommand("j2", "c1"));
  (void)serve();
  EXPECT_EQ(job("j1"), (std::vector<std::string>{"accepted:Проверка состояния Win7",
                                                 "failed:status_journal_unavailable"}));
  ASSERT_EQ(job("j2").size(), 2u);
  EXPECT_TRUE(job("j2")[1].starts_with("completed:"));
  EXPECT_EQ(reports_, 2) << "the failed report was not cached";
}

TEST_F(RelaySessionTest, ARepeatedStatusIdGetsItsReportAgainWhileAmongTheNewestKept) {
  relay().queue(ready());
  const auto id = [](std::size_t i) { return std::to_string(i); };
  for (std::size_t i = 0; i <= kKeptReports; ++i) relay().queue(statusCommand("j" + id(i), "c" + id(i)));
  relay().queue(statusCommand("newest-again", "c" + id(kKeptReports)));
  relay().queue(statusCommand("second-again", "c1"));
  relay().queue(statusCommand("first-again", "c0"));
  (void)serve();
  ASSERT_EQ(job("first-again").size(), 2u);
  EXPECT_EQ(job("newest-again"), job("j" + id(kKeptReports)));
  EXPECT_EQ(job("second-again"), job("j1"));
  // The oldest report was let go when one more came: asked again, it is built anew.
  EXPECT_EQ(reports_, static_cast<int>(kKeptReports) + 2);
  EXPECT_NE(job("first-again"), job("j0"));
  EXPECT_EQ(node_.results.size(), kKeptReports) << "weeks of requests do not fill memory";
}

TEST_F(RelaySessionTest, YouTubeCommandOpensOnceAndARepeatGetsTheStoredRecord) {
  client_->youTubeGrant(true);
  std::map<std::string, json::Value> journal;
  std::vector<std::string> opened;
  node_.onLoadAction = [&](const std::string& id) -> Result<json::Value> {
    if (!journal.contains(id)) return fail(ErrorKind::kNotFound, "no such file");
    return journal[id];
  };
  node_.onSaveAction = [&](const std::string& id, const json::Value& record) -> Status {
    journal[id] = record;
    return {};
  };
  node_.onOpenYouTube = [&](const std::string& address) -> Status {
    opened.push_back(address);
    return {};
  };
  node_.onRefreshAuthority = [] { return Status{}; };
  json::Value command = statusCommand("j1", "c1");
  command["text"] = json::Value{{"action", "youtube.open"},
                                {"video_id", "dQw4w9WgXcQ"},
                                {"issued_at", 1'800'000'000 - 5},
                                {"expires_at", 1'800'000'000 + 25}}
                        .dump();
  relay().queue(ready());
  relay().queue(command);
  command["job_id"] = "j2";
  relay().queue(command);
  (void)serve();

  EXPECT_EQ(opened,
            std::vector<std::string>{"https://www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1"});
  const std::string completed = "completed:" + *velkoran::json::canonical(journal["c1"]);
  EXPECT_EQ(job("j1"), (std::vector<std::string>{"accepted:Проверка команды YouTube", completed}));
  EXPECT_EQ(job("j2"), (std::vector<std::string>{"accepted:Проверка команды YouTube", completed}));
}

TEST_F(RelaySessionTest, SessionChangeEndsTheSessionAtTheNextFrame) {
  node_.onStatus = [this] {
    client_->setSession({});
    return json::Value::object();
  };
  relay().queue(ready());
  relay().queue(statusCommand("j1", "c1"));
  relay().queue(statusCommand("j2", "c2"));
  EXPECT_EQ(serve().error().text, "session_changed");
  EXPECT_EQ(job("j1").size(), 2u);
  EXPECT_TRUE(job("j2").empty());
}

TEST_F(RelaySessionTest, KeepAlivePingsAndSnapshotsUntilSignOut) {
  node_.timings.keepAlive = 50ms;
  relay().stayOpen();
  relay().queue(ready());
  auto serving = std::async(std::launch::async, [this] { return serve(); });
  // Three snapshots for two pings: one follows ready, and each ping brings one more.
  ASSERT_TRUE(relay().waitWritten([](const std::vector<json::Value>& frames) {
    return countType(frames, "ping") >= 2 && countType(frames, "snapshot") >= 3;
  }));
  const auto frames = relay().written();
  // Frames 0 and 1 are the hello and the first snapshot, so the ping and snapshot pairs start at
  // 2. The bound i + 1 leaves out a last ping whose snapshot was not yet written when the frames
  // were copied.
  for (std::size_t i = 2; i + 1 < frames.size(); i += 2) {
    EXPECT_EQ(frames[i].value("type", ""), "ping") << i;
    EXPECT_EQ(frames[i + 1].value("type", ""), "snapshot") << i;
  }

  client_->setSession({});
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "the keep-alive closed it";
  EXPECT_TRUE(relay().closed());
  EXPECT_EQ(serving.get().error().text, "connection closed");
  EXPECT_EQ(serve().error().text, "not trusted") << "sign-out cleared the trust";
}

TEST_F(RelaySessionTest, TicksMissedDuringASlowWriteAreDropped) {
  node_.timings.keepAlive = 400ms;
  // Has to be longer than the 2200 ms write below, or the slow ping would be cut off and the
  // session closed.
  node_.timings.write = 5s;
  relay().stayOpen();
  relay().queue(ready());
  // Five ticks pass while the first ping is written; it ends halfway between two.
  relay().slowWrite("\"ping\"", 2200ms);
  auto serving = std::async(std::launch::async, [this] { return serve(); });
  ASSERT_TRUE(relay().waitWritten(
      [](const std::vector<json::Value>& frames) { return countType(frames, "ping") >= 4; }));
  // Stops the session before the writes are examined, so none is added while the test counts.
  stop_.close();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);

  std::vector<net::FakeRelay::Clock::time_point> pings;
  for (const auto& w : relay().writes())
    if (w.ok && w.text.find("\"ping\"") != std::string::npos) pings.push_back(w.end);
  ASSERT_GE(pings.size(), 4u);
  // Counted from the start of the keep-alive, the slow ping runs from 400 to 2600 ms and misses
  // the ticks at 800, 1200, 1600, 2000 and 2400. One ping follows at once at about 2600 and the
  // next at 2800, outside the 50 ms window. Sending every missed tick would put six pings inside
  // it.
  const auto burst =
      std::count_if(pings.begin(), pings.end(), [&](auto t) { return t - pings[0] < 50ms; });
  EXPECT_EQ(burst, 2) << "the slow ping and one collapsed tick, not every tick missed";
}

TEST_F(RelaySessionTest, EveryFrameHasItsOwnWriteDeadline) {
  node_.timings.keepAlive = 50ms;
  node_.timings.write = 300ms;
  relay().stayOpen();
  relay().queue(ready());
  relay().slowWrite("\"ping\"", 1h);
  auto serving = std::async(std::launch::async, [this] { return serve(); });
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "the stuck write was not cut";
  EXPECT_EQ(serving.get().error().text, "connection closed") << "the keep-alive closed it";

  const auto writes = relay().writes();
  ASSERT_GE(writes.size(), 3u);  // hello, snapshot, the stuck ping
  for (const auto& w : writes) {
    EXPECT_LE(w.deadline - w.start, 300ms) << w.text;
    // The lower bound rules out one deadline shared by the frames. The ping starts at least 50 ms
    // after the first snapshot, so under the snapshot's deadline it would have 250 ms or less
    // left.
    EXPECT_GT(w.deadline - w.start, 250ms) << w.text;
  }
  // The ping that was cut off is the last write: no snapshot follows it on the closed connection.
  EXPECT_FALSE(writes.back().ok);
  EXPECT_NE(writes.back().text.find("\"ping\""), std::string::npos);
}

TEST_F(RelaySessionTest, StopSignalClosesTheConnection) {
  relay().stayOpen();
  relay().queue(ready());
  auto serving = std::async(std::launch::async, [this] { return serve(); });
  // The keep-alive is one hour here, so after the first snapshot the session just waits in its
  // read, and the stop signal has to break that wait.
  ASSERT_TRUE(relay().waitWritten(
      [](const std::vector<json::Value>& frames) { return countType(frames, "snapshot") == 1; }));
  stop_.close();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(serving.get().error().text, "connection closed");
}

TEST_F(RelaySessionTest, NoFrameWithinTheReadLimitEndsTheSession) {
  node_.timings.read = 100ms;
  // Without stayOpen() the empty queue would end the session with "peer went away" before the read
  // limit could pass.
  relay().stayOpen();
  relay().queue(ready());
  EXPECT_EQ(serve().error().text, "read deadline");
}

TEST_F(RelaySessionTest, NodeLoopPausesBetweenSessionsAndEndsOnStop) {
  // A refused dial ends each session at once, so the time between two dials is the loop's pause
  // alone.
  dialer_.refuse = true;
  auto looping = std::async(std::launch::async, [this] { runNodeLoop(node_, stop_, 50ms); });
  std::this_thread::sleep_for(500ms);
  stop_.close();
  ASSERT_EQ(looping.wait_for(10s), std::future_status::ready);
  EXPECT_GE(dialer_.urls.size(), 2u);
  // 500 ms holds ten pauses of 50 ms, which makes eleven dials with the first. The lower bound of
  // two leaves room for a slow machine.
  EXPECT_LE(dialer_.urls.size(), 11u) << "sessions are paused apart, not back to back";
}

}  // namespace
}  // namespace velkoran::relay
