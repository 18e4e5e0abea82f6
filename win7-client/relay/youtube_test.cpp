/*
 * Drives YouTube commands through a fake node whose journal and browser belong to the fixture.
 * Since both outlive the node, a test can replace the node to imitate a new process and then
 * compare what was stored with what was opened. The tables cover the order of the admission rules,
 * the states a journal entry can be in, and a process death after each step. Throughout, the
 * number of addresses the launcher received is the measure of whether a command was repeated.
 */
#include "win7-client/relay/youtube.hpp"

#include <gtest/gtest.h>

#include "security/core/protocol.hpp"
#include "win7-client/relay/node_bench_test.hpp"

namespace velkoran::relay {
namespace {

using service::kNow;
const std::string kWatch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1";

// Issued 15 seconds before kNow and expiring 15 after it: a lifetime of 30 seconds, inside the 60
// allowed.
std::string videoRequest(const std::string& id = "dQw4w9WgXcQ") {
  return json::Value{{"action", "youtube.open"},
                     {"video_id", id},
                     {"issued_at", kNow - 15},
                     {"expires_at", kNow + 15}}
      .dump();
}

json::Value youtubeCommand(const std::string& commandId, const std::string& text = videoRequest()) {
  return {{"type", "command"},     {"job_id", "job-" + commandId}, {"command_id", commandId},
          {"sender_id", "host-1"}, {"project_id", kProjectId},     {"action", "run"},
          {"text", text}};
}

// The browser: every address it was asked to open.
struct FakeLauncher {
  std::vector<std::string> opened;
  bool refuse = false;
  bool killAfterOpen = false;

  // The address is recorded before either failure, so opened also counts requests that were
  // refused or ended in Killed.
  Status open(const std::string& address) {
    opened.push_back(address);
    if (killAfterOpen) throw Killed{};
    if (refuse) return fail("no browser");
    return {};
  }
};

// Public: the case tables arrange the fixture through lambdas.
class YouTubeTest : public ::testing::Test, public NodeBench {
 public:
  YouTubeTest() : NodeBench(kNow) {
    client_->setSession({"tok", "dev-1", "bob"});
    client_->setTrusted(true);
    client_->setCurrentCoordinator("host-1");
    client_->youTubeGrant(true);
    node_ = freshNode();
  }

  // A node as a new process would build it, over the same journal and browser.
  std::unique_ptr<FakeNode> freshNode() {
    auto node = journaledNode();
    // The hook goes through openYouTube, so the address check and the mapping of launcher failures
    // take part in each run. Both hooks reach their state through this, so a test may reset
    // launcher_ or set onRefresh_ after the node is built.
    node->onOpenYouTube = [this](const std::string& address) {
      return openYouTube(address, [this](const std::string& a) { return launcher_.open(a); });
    };
    node->onRefreshAuthority = [this]() -> Status {
      ++refreshes_;
      if (onRefresh_) return onRefresh_();
      return {};
    };
    return node;
  }

  // The parse result is used without a check, so text must be a valid request at kNow.
  std::string digestOf(const std::string& text, const std::string& device = "dev-1") {
    return youtubeDigest(device, parseYouTube(text, kNow)->request, "host-1").value();
  }

  // No record built by runYouTube has the key stored, so finding it in a returned record shows
  // that the journal's entry came back unchanged.
  json::Value storedRecord(const std::string& state, const std::string& digest) {
    return {{"action_id", "c1"}, {"request_sha256", digest}, {"state", state}, {"stored", true}};
  }

  FakeLauncher launcher_;
  int refreshes_ = 0;
  std::function<Status()> onRefresh_;
};

TEST_F(YouTubeTest, AdmissionRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(service::Client&, json::Value&)> change;
    std::string want;  // empty: admitted
  };
  // Combined cases fix the order: permission, then pause, then the frame's fields. Paused without
  // permission reads as a denial, while paused with a wrong project reads as an update in
  // progress. Unlike status admission, a bad command or job id gives the same code as a wrong
  // action.
  const std::vector<Case> cases = {
      {"everything in place", [](service::Client&, json::Value&) {}, ""},
      {"permission off", [](service::Client& c, json::Value&) { c.youTubeGrant(false); },
       "local_youtube_permission_denied"},
      {"not trusted", [](service::Client& c, json::Value&) { c.setTrusted(false); },
       "local_youtube_permission_denied"},
      {"no coordinator", [](service::Client& c, json::Value&) { c.setCurrentCoordinator(""); },
       "local_youtube_permission_denied"},
      {"another sender", [](service::Client&, json::Value& f) { f["sender_id"] = "host-2"; },
       "local_youtube_permission_denied"},
      {"sender not a text", [](service::Client&, json::Value& f) { f["sender_id"] = 1; },
       "local_youtube_permission_denied"},
      {"paused", [](service::Client& c, json::Value&) { c.pauseActions(true); },
       "client_update_in_progress"},
      {"paused and not allowed",
       [](service::Client& c, json::Value&) {
         c.pauseActions(true);
         c.youTubeGrant(false);
       },
       "local_youtube_permission_denied"},
      {"paused and another project",
       [](service::Client& c, json::Value& f) {
         c.pauseActions(true);
         f["project_id"] = "other";
       },
       "client_update_in_progress"},
      {"another project", [](service::Client&, json::Value& f) { f["project_id"] = "other"; },
       "unsupported_action"},
      {"another action", [](service::Client&, json::Value& f) { f["action"] = "stop"; },
       "unsupported_action"},
      {"full access", [](service::Client&, json::Value& f) { f["full_access"] = true; },
       "unsupported_action"},
      {"full access false", [](service::Client&, json::Value& f) { f["full_access"] = false; }, ""},
      {"command id not an identifier",
       [](service::Client&, json::Value& f) { f["command_id"] = "c 1"; }, "unsupported_action"},
      {"command id missing", [](service::Client&, json::Value& f) { f.erase("command_id"); },
       "unsupported_action"},
      {"job id empty", [](service::Client&, json::Value& f) { f["job_id"] = ""; },
       "unsupported_action"},
      {"job id not a text", [](service::Client&, json::Value& f) { f["job_id"] = 5; },
       "unsupported_action"},
  };
  for (const auto& c : cases) {
    // The cases change the shared client, so all four settings return to passing values first.
    // Otherwise one withdrawn permission would decide the cases after it.
    client_->youTubeGrant(true);
    client_->setTrusted(true);
    client_->setCurrentCoordinator("host-1");
    client_->pauseActions(false);
    json::Value frame = youtubeCommand("c1");
    c.change(*client_, frame);
    const auto admitted = admitYouTube(*client_, frame);
    EXPECT_EQ(admitted ? "" : admitted.error().text, c.want) << c.name;
  }
  EXPECT_EQ(admitYouTube(*client_, json::Value::array()).error().text,
            "local_youtube_permission_denied");
}

TEST_F(YouTubeTest, OpenYouTubeLaunchesOnlyValidAddresses) {
  const Launcher launch = [this](const std::string& a) { return launcher_.open(a); };
  // The fragment makes the address longer than the one watchAddress rebuilds from the same id, so
  // the comparison fails and the launcher is not called.
  EXPECT_EQ(openYouTube(kWatch + "#x", launch).error().text, "invalid_youtube_url");
  EXPECT_EQ(openYouTube("https://evil.example/", launch).error().text, "invalid_youtube_url");
  EXPECT_TRUE(launcher_.opened.empty());
  EXPECT_TRUE(openYouTube(kWatch, launch));
  launcher_.refuse = true;
  EXPECT_EQ(openYouTube(kWatch, launch).error().text, "default_browser_open_failed");
  // Two entries: the launch that worked and the one the launcher refused.
  EXPECT_EQ(launcher_.opened, (std::vector<std::string>{kWatch, kWatch}));
}

TEST_F(YouTubeTest, DigestCoversDeviceRequestAndSenderInThatOrder) {
  // Spelled out so that a change in field names or order shows up here. The times are kNow - 15
  // and kNow + 15 with kNow at 1800000000; the empty query is left out entirely.
  const std::string canonical =
      R"({"device":"dev-1","request":{"action":"youtube.open","video_id":"dQw4w9WgXcQ",)"
      R"("issued_at":1799999985,"expires_at":1800000015},"sender":"host-1"})";
  EXPECT_EQ(digestOf(videoRequest()), protocol::hash(canonical));
  EXPECT_NE(digestOf(videoRequest()), digestOf(videoRequest(), "dev-2"));
}

TEST_F(YouTubeTest, OpensUnderTheProcessWideActionLock) {
  std::vector<bool> held;
  node_->onOpenYouTube = [&](const std::string&) -> Status {
    // Sampled inside the hook, while runYouTube is still on the stack; afterwards the same probe
    // must find the guard free.
    held.push_back(heldElsewhere(node_->guard));
    return {};
  };
  ASSERT_TRUE(runYouTube(*node_, youtubeCommand("c1")));
  EXPECT_EQ(held, std::vector<bool>{true});
  EXPECT_FALSE(heldElsewhere(node_->guard)) << "released after the action";
}

TEST_F(YouTubeTest, FirstRunWritesAttemptedThenCompletedAndOpensOnce) {
  std::vector<json::Value> written;
  // Replaces the save hook but still passes each record on to the journal. The first call must
  // find the browser untouched, which proves that the attempted record precedes the launch.
  node_->onSaveAction = [&](const std::string& id, const json::Value& r) -> Status {
    EXPECT_EQ(id, "c1");
    if (written.empty()) {
      EXPECT_TRUE(launcher_.opened.empty()) << "journaled before it opens";
    }
    written.push_back(r);
    return journal_.save(id, r);
  };
  const auto record = runYouTube(*node_, youtubeCommand("c1"));
  ASSERT_TRUE(record) << record.error().text;
  json::Value want = {{"schema", 1},
                      {"action_id", "c1"},
                      {"device_id", "dev-1"},
                      {"app_version", "win7-control-0.8.1+11"},
                      {"ai_started", false},
                      {"action", "youtube.open"},
                      {"url", kWatch},
                      {"request_sha256", digestOf(videoRequest())},
                      {"state", "attempted"},
                      {"open_requested", false},
                      {"playback_verified", false}};
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], want);
  // Only these two fields differ between the writes. playback_verified stays false, because a
  // successful launch shows only that the browser was asked.
  want["state"] = "completed";
  want["open_requested"] = true;
  EXPECT_EQ(written[1], want);
  EXPECT_EQ(*record, want);
  EXPECT_EQ(launcher_.opened, std::vector<std::string>{kWatch});
  EXPECT_EQ(refreshes_, 1);
  // The relay hears the job id and state, with the whole record as canonical text in detail.
  EXPECT_EQ(actionResultFrame("job-c1", *record),
            (json::Value{{"type", "job_state"},
                         {"job_id", "job-c1"},
                         {"state", "completed"},
                         {"detail", *velkoran::json::canonical(want)}}));
}

// Each case starts from the journal as given and runs command c1 once.
TEST_F(YouTubeTest, JournalStates) {
  const std::string digest = digestOf(videoRequest());
  struct Case {
    const char* name;
    std::function<void(YouTubeTest&)> arrange;
    std::string want;         // the returned record's state, or the refusal code
    std::size_t opened;       // addresses the browser was asked to open
    std::string storedState;  // c1's state in the journal afterwards; empty: none
    std::string reported;     // the job state the relay hears, for a record
  };
  // The write failures differ by position. If save 1 fails, the browser has not been asked and
  // nothing is stored. If save 2 fails, it was asked once and the entry stays attempted, so the
  // outcome is unknown. The refresh cases store nothing either, because the session comparison and
  // the second admission come before the first write.
  const std::vector<Case> cases = {
      {"fresh command", [](YouTubeTest&) {}, "completed", 1, "completed", "completed"},
      {"browser refuses", [](YouTubeTest& t) { t.launcher_.refuse = true; }, "failed", 1, "failed",
       "failed"},
      {"repeat of a completed command",
       [&](YouTubeTest& t) { t.journal_.records["c1"] = t.storedRecord("completed", digest); },
       "completed", 0, "completed", "completed"},
      {"repeat of a failed command",
       [&](YouTubeTest& t) { t.journal_.records["c1"] = t.storedRecord("failed", digest); },
       "failed", 0, "failed", "failed"},
      {"entry left attempted",
       [&](YouTubeTest& t) { t.journal_.records["c1"] = t.storedRecord("attempted", digest); },
       "attempted", 0, "attempted", "unknown"},
      {"same id, another request",
       [&](YouTubeTest& t) { t.journal_.records["c1"] = t.storedRecord("completed", "other"); },
       "action_id_payload_changed", 0, "completed", ""},
      {"stored record without a digest",
       [&](YouTubeTest& t) {
         t.journal_.records["c1"] = json::Value{{"state", "attempted"}};
       },
       "action_id_payload_changed", 0, "attempted", ""},
      {"unreadable entry", [](YouTubeTest& t) { t.journal_.unreadable = true; },
       "youtube_journal_unreadable", 0, "", ""},
      {"attempted write fails", [](YouTubeTest& t) { t.journal_.failSave = 1; },
       "youtube_journal_unavailable", 0, "", ""},
      {"final write fails", [](YouTubeTest& t) { t.journal_.failSave = 2; },
       "youtube_outcome_unknown_no_replay", 1, "attempted", ""},
      {"authority refresh fails",
       [](YouTubeTest& t) { t.onRefresh_ = [] { return Status(fail("offline")); }; },
       "youtube_authority_unavailable", 0, "", ""},
      {"session changes during the refresh",
       [](YouTubeTest& t) {
         t.onRefresh_ = [&t] {
           t.client_->adoptSession({"tok2", "dev-1", "bob"}, true);
           return Status{};
         };
       },
       "session_changed", 0, "", ""},
      {"the refresh withdraws trust",
       [](YouTubeTest& t) {
         t.onRefresh_ = [&t] {
           t.client_->setTrusted(false);
           return Status{};
         };
       },
       "local_youtube_permission_denied", 0, "", ""},
      {"no browser operation", [](YouTubeTest& t) { t.node_->onOpenYouTube = nullptr; },
       "youtube_adapter_unavailable", 0, "", ""},
      {"no journal", [](YouTubeTest& t) { t.node_->onSaveAction = nullptr; },
       "youtube_adapter_unavailable", 0, "", ""},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case left: journal contents, launcher flags, the refresh hook and
    // the session. The node is rebuilt because some cases clear its hooks, and the session is
    // adopted again because others replace it or withdraw trust, which would stop the next case at
    // admission.
    journal_ = {};
    launcher_ = {};
    onRefresh_ = nullptr;
    client_->adoptSession({"tok", "dev-1", "bob"}, true);
    node_ = freshNode();
    c.arrange(*this);
    const auto record = runYouTube(*node_, youtubeCommand("c1"));
    EXPECT_EQ(record ? service::textOf(*record, "state") : record.error().text, c.want) << c.name;
    EXPECT_EQ(launcher_.opened.size(), c.opened) << c.name;
    const auto stored = journal_.records.find("c1");
    EXPECT_EQ(stored == journal_.records.end() ? "" : service::textOf(stored->second, "state"),
              c.storedState)
        << c.name;
    if (record) {
      EXPECT_EQ(actionResultFrame("j", *record)["state"], c.reported) << c.name;
      // A record returned without a launch can only come from the journal, so it must equal the
      // stored entry in full.
      if (c.opened == 0) {
        EXPECT_EQ(*record, journal_.records["c1"]) << c.name << ": as stored";
      }
    }
  }
}

TEST_F(YouTubeTest, RefusedRequestsTouchNeitherJournalNorBrowser) {
  // Issued 11 seconds ahead, one more than tolerated: issued - 10 is kNow + 1, which is later than
  // now. The lifetime of 30 seconds is in range, so the clock rule alone refuses it.
  const json::Value ahead = {{"action", "youtube.open"},
                             {"video_id", "dQw4w9WgXcQ"},
                             {"issued_at", kNow + 11},
                             {"expires_at", kNow + 41}};
  json::Value otherDevice = youtubeCommand("c5");
  otherDevice["sender_id"] = "host-2";
  // 2049 spaces are one byte over the limit, and the size is checked before the text is parsed.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {youtubeCommand("c1", std::string(2049, ' ')), "youtube_request_too_large"},
      {youtubeCommand("c2", R"({"action":"youtube.open","video_id":"dQw4w9WgXcQ","x":1})"),
       "youtube_invalid_request"},
      {youtubeCommand("c3", ahead.dump()), "youtube_request_expired"},
      {youtubeCommand("c4", videoRequest("short")), "youtube_invalid_target"},
      {otherDevice, "local_youtube_permission_denied"},
  };
  for (const auto& [frame, want] : cases) {
    const auto record = runYouTube(*node_, frame);
    ASSERT_FALSE(record) << want;
    EXPECT_EQ(record.error().text, want);
  }
  // No save, launch or refresh: these refusals come from the first admission and parse, ahead of
  // all three.
  EXPECT_EQ(journal_.saves, 0);
  EXPECT_TRUE(launcher_.opened.empty());
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(YouTubeTest, SameIdWithAnotherVideoIsRefused) {
  ASSERT_TRUE(runYouTube(*node_, youtubeCommand("c1")));
  // Eleven letters make a valid video id, so the request parses and is refused only because its
  // digest differs from the stored one.
  const auto again = runYouTube(*node_, youtubeCommand("c1", videoRequest("aaaaaaaaaaa")));
  EXPECT_EQ(again.error().text, "action_id_payload_changed");
  EXPECT_EQ(launcher_.opened.size(), 1u);
}

// The process dies right after each persisted step; a new process (a fresh
// node over the same journal) gets the same command again and must neither
// lose it nor open the browser a second time.
TEST_F(YouTubeTest, KilledAfterEachStepNeitherLosesNorRepeats) {
  struct Case {
    const char* name;
    std::function<void(YouTubeTest&)> arm;
    std::size_t openedBeforeDeath;
    std::string reportedAfter;
  };
  // The first two deaths both leave an attempted entry, although the browser was asked in only one
  // of them. The journal cannot tell them apart, so both are reported as unknown. In the third,
  // save 2 had already stored the outcome, so the repeat reports completed.
  const std::vector<Case> cases = {
      {"after the attempted record", [](YouTubeTest& t) { t.journal_.killAfterSave = 1; }, 0,
       "unknown"},
      {"after the browser opened", [](YouTubeTest& t) { t.launcher_.killAfterOpen = true; }, 1,
       "unknown"},
      {"after the outcome record", [](YouTubeTest& t) { t.journal_.killAfterSave = 2; }, 1,
       "completed"},
  };
  for (const auto& c : cases) {
    journal_ = {};
    launcher_ = {};
    node_ = freshNode();
    c.arm(*this);
    EXPECT_THROW((void)runYouTube(*node_, youtubeCommand("c1")), Killed) << c.name;
    EXPECT_EQ(launcher_.opened.size(), c.openedBeforeDeath) << c.name;
    ASSERT_EQ(journal_.records.count("c1"), 1u) << c.name << ": the command is not lost";

    // Only the triggers are disarmed. The journal keeps its records, as a disk would, and the
    // launcher keeps its list, so the final count covers both processes.
    journal_.killAfterSave = 0;
    launcher_.killAfterOpen = false;
    node_ = freshNode();
    // Delivered twice to show that answering from the journal does not change the entry: the
    // second reply must match the first.
    for (int delivery = 0; delivery < 2; ++delivery) {
      const auto record = runYouTube(*node_, youtubeCommand("c1"));
      ASSERT_TRUE(record) << c.name << ": " << record.error().text;
      EXPECT_EQ(actionResultFrame("j", *record)["state"], c.reportedAfter) << c.name;
    }
    EXPECT_EQ(launcher_.opened.size(), c.openedBeforeDeath) << c.name << ": never opened again";
  }
}

}  // namespace
}  // namespace velkoran::relay
