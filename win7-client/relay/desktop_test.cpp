/*
 * Checks desktop commands from the signed frame to the system call. Most tests build an intent,
 * sign it into a frame, pass it to admitDesktop or runDesktop on a Bench, and then compare the
 * answer with the journal's records and the list of executed actions. Tables that change the
 * client or the node make a new Bench for each case, so no case sees another's state. The last
 * tests call executeDesktop directly with a FakeSystem.
 */
#include "win7-client/relay/desktop.hpp"

#include <gtest/gtest.h>

#include <set>

#include "security/core/protocol.hpp"
#include "win7-client/identity/owner_grant_test.hpp"
#include "win7-client/relay/node_bench_test.hpp"

namespace velkoran::relay {
namespace {
using identity::key64;
using identity::publicOf;

using service::kNow;

// Sender, target and network match what Bench sets up. The intent was issued 5 seconds before kNow
// and expires 25 seconds after it, so it is valid at the bench's clock.
desktop::DesktopIntent intentFor(const std::string& id, const std::string& action,
                                 const std::string& value) {
  // The values are positional and must follow the member order of DesktopIntent.
  return {1,     "desktop-command", "network-1", "main", "dev-self", id, action,
          value, kNow - 5,          kNow + 25};
}

// A relay command frame carrying the intent signed by `signer` (the main
// device's key 'm' unless a test forges it).
json::Value desktopFrame(const desktop::DesktopIntent& intent,
                         const std::string& signer = identity::key64('m')) {
  // value() throws if signing fails, so a broken envelope can't slip into a test as a refusal.
  const auto envelope = protocol::sign(intent, signer).value();
  // The frame repeats the id, sender and text of the intent because admitDesktop compares them.
  // The security field is JSON dumped to a string, not a nested object, since admission parses it
  // as text.
  return {
      {"type", "command"},
      {"job_id", "job-" + intent.id},
      {"command_id", intent.id},
      {"sender_id", "main"},
      {"project_id", kProjectId},
      {"action", "run"},
      {"text", desktop::desktopText(intent)},
      {"security", json::Value{{"body", envelope.body}, {"signature", envelope.signature}}.dump()}};
}

// This device signed in, trusted and paired with "main"; a fresh one per case.
struct Bench : NodeBench {
  Bench() : NodeBench(kNow) {
    // The device id must equal the intent's target, "dev-self", or admission ends in a context
    // mismatch.
    client_->setSession({"tok", "dev-self", "bob"});
    client_->setTrusted(true);
    // The device's own key comes from 32 bytes of 'd'; FileActions verifies receipts with the
    // public half of key64('d').
    client_->identity().seed = protocol::encode(std::string(32, 'd'));
    client_->identity().network = "network-1";
    // The two keys differ on purpose: commands are checked against device_key, so one signed with
    // the owner's key must fail.
    client_->identity().grants["network-1|main"] = {
        {"device_key", identity::publicOf(identity::key64('m'))},
        {"owner_key", identity::publicOf(identity::key64('o'))}};
    // The category of app.launch and files_write are left out; tests use the gap to get a refusal
    // or grant the missing one themselves.
    for (const char* category : {"audio", "lock", "browser", "files_read"})
      client_->setDesktopGrant(category, true);
    node_ = freshNode();
  }

  // A second node on the same bench stands for a restart: the client and the journal's records
  // remain, while the node is new. The callbacks point back into the bench, so a node must not be
  // used after it.
  std::unique_ptr<FakeNode> freshNode() {
    auto node = journaledNode();
    node->onExecuteDesktop = [this](const std::string& action, const std::string& value) -> Status {
      // Noted before the failure is returned, so a failed run still counts as a run.
      executed_.push_back(action + " " + value);
      if (executorFails_) return fail("the system said no");
      return {};
    };
    // Succeeds and changes nothing, so the second admission sees the same state as the first
    // unless a test replaces this.
    node->onRefreshAuthority = [] { return Status{}; };
    return node;
  }

  // One entry per run, action and value joined by a space, such as "audio.key mute".
  std::vector<std::string> executed_;
  bool executorFails_ = false;
};

class DesktopTest : public ::testing::Test, protected Bench {};

// Each case starts from a frame that would be admitted and breaks one thing, so the code names the
// check that caught it. The cases follow the order of the checks in admitDesktop.
TEST_F(DesktopTest, AdmissionRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(service::Client&, json::Value&)> change;
    std::string want;  // empty: admitted
  };
  // Replaces the text along with the envelope, so the two still agree and only the intended change
  // can cause the refusal. The other frame fields keep their values.
  const auto resign = [](json::Value& f, desktop::DesktopIntent intent, const std::string& key) {
    const json::Value fresh = desktopFrame(intent, key);
    f["security"] = fresh["security"];
    f["text"] = fresh["text"];
  };
  const std::vector<Case> cases = {
      {"everything in place", [](service::Client&, json::Value&) {}, ""},
      {"no security", [](service::Client&, json::Value& f) { f.erase("security"); },
       "desktop_signature_required"},
      {"security not a signed record",
       [](service::Client&, json::Value& f) { f["security"] = "{\"a\":1}"; },
       "desktop_signature_required"},
      {"sender never paired", [](service::Client&, json::Value& f) { f["sender_id"] = "other"; },
       "desktop_owner_pairing_required"},
      {"pairing without a device key",
       [](service::Client& c, json::Value&) {
         // The grant itself stays, so this reaches the empty-key check by another way than an
         // unknown sender.
         c.identity().grants["network-1|main"].erase("device_key");
       },
       "desktop_owner_pairing_required"},
      {"signed by the owner's root key",
       [&](service::Client&, json::Value& f) {
         // The owner's key is part of the pairing, yet only the device key may sign commands.
         resign(f, intentFor("c1", "audio.key", "mute"), identity::key64('o'));
       },
       "bad_signature"},
      {"expired",
       [&](service::Client&, json::Value& f) {
         auto intent = intentFor("c1", "audio.key", "mute");
         // Issued 100 seconds ago and expired 60 seconds ago. The signature is good, so only the
         // time can be the reason.
         intent.issued = kNow - 100;
         intent.expires = kNow - 60;
         resign(f, intent, identity::key64('m'));
       },
       "desktop_request_denied"},
      {"for another device",
       [&](service::Client&, json::Value& f) {
         auto intent = intentFor("c1", "audio.key", "mute");
         // Properly signed by the main device, but meant for another one: the signature passes and
         // the target check refuses.
         intent.target = "dev-other";
         resign(f, intent, identity::key64('m'));
       },
       "desktop_context_mismatch"},
      {"text with an extra space",
       [](service::Client&, json::Value& f) {
         // The text is compared exactly, so one space after the first character is enough to
         // refuse the frame.
         std::string text = f["text"];
         f["text"] = text.insert(1, " ");
       },
       "desktop_context_mismatch"},
      {"another command id", [](service::Client&, json::Value& f) { f["command_id"] = "c2"; },
       "desktop_context_mismatch"},
      {"another project", [](service::Client&, json::Value& f) { f["project_id"] = "x"; },
       "desktop_context_mismatch"},
      {"full access", [](service::Client&, json::Value& f) { f["full_access"] = true; },
       "desktop_context_mismatch"},
      {"category not allowed",
       [](service::Client& c, json::Value&) { c.setDesktopGrant("audio", false); },
       "desktop_local_permission_denied"},
      {"not trusted", [](service::Client& c, json::Value&) { c.setTrusted(false); },
       "desktop_local_permission_denied"},
      {"actions paused for an update",
       [](service::Client& c, json::Value&) { c.pauseActions(true); },
       "desktop_local_permission_denied"},
  };
  for (const auto& c : cases) {
    // The changes reach into the client's identity, grants and trust, so each case needs its own.
    Bench fresh;
    json::Value frame = desktopFrame(intentFor("c1", "audio.key", "mute"));
    c.change(*fresh.client_, frame);
    const auto admitted = admitDesktop(*fresh.client_, frame);
    // An admitted frame is shown as an empty text, which is what the first case wants.
    EXPECT_EQ(admitted ? "" : admitted.error().text, c.want) << c.name;
  }
}

TEST_F(DesktopTest, OnlyAllowedCategoriesRun) {
  EXPECT_TRUE(runDesktop(*node_, desktopFrame(intentFor("c1", "audio.key", "mute"))));
  // The value is a known program, so the refusal comes from the missing permission and not from
  // the action.
  EXPECT_EQ(runDesktop(*node_, desktopFrame(intentFor("c2", "app.launch", "notepad"))).error().text,
            "desktop_local_permission_denied");
  EXPECT_EQ(executed_, std::vector<std::string>{"audio.key mute"});
  // Admission fails before the journal is asked, so the refused id leaves no record behind.
  EXPECT_EQ(journal_.records.count("c2"), 0u);
}

// Another action (the Files tab's, a permission change) waits for the
// process-wide lock: the effects run while it is held.
TEST_F(DesktopTest, EffectsRunUnderTheProcessWideActionLock) {
  // Collects one answer per effect, taken while runDesktop is still running.
  std::vector<bool> held;
  node_->onExecuteDesktop = [&](const std::string&, const std::string&) -> Status {
    held.push_back(heldElsewhere(node_->guard));
    return {};
  };
  // Setting this callback also makes the node offer file actions; the second command needs it to
  // get as far as the effect.
  node_->onExecuteFile = [&](const std::string&, const std::string&,
                             const std::string&) -> Result<json::Value> {
    held.push_back(heldElsewhere(node_->guard));
    return json::Value::object();
  };
  ASSERT_TRUE(runDesktop(*node_, desktopFrame(intentFor("c1", "audio.key", "mute"))));
  ASSERT_TRUE(
      runDesktop(*node_, desktopFrame(intentFor("f1", "file.list", R"({"resource":"r1"})"))));
  // Two entries also prove that both effects ran; a skipped one would shorten the list.
  EXPECT_EQ(held, (std::vector<bool>{true, true}));
  EXPECT_FALSE(heldElsewhere(node_->guard)) << "released after the action";
}

TEST_F(DesktopTest, SameCommandTwiceRunsOnceAndReturnsTheStoredRecord) {
  const json::Value frame = desktopFrame(intentFor("c1", "browser.open", "https://example.org/a"));
  const auto first = runDesktop(*node_, frame);
  ASSERT_TRUE(first) << first.error().text;
  // The host took the action, but nobody looked at the result, so "observed_result" stays false in
  // a completed record.
  EXPECT_EQ((*first)["state"], "completed");
  EXPECT_EQ((*first)["effect_requested"], true);
  EXPECT_EQ((*first)["observed_result"], false);
  EXPECT_EQ((*first)["device_id"], "dev-self");
  // A desktop record comes back whole. A file action's receipt would show the sender only inside
  // its signed body.
  EXPECT_EQ((*first)["sender"], "main");
  EXPECT_EQ((*first)["issued"], kNow);
  EXPECT_EQ((*first)["app_version"], "win7-control-0.8.1+11");
  // The new node shares only the journal's records and the client, so an equal answer must come
  // from the journal.
  const auto second = runDesktop(*freshNode(), frame);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(executed_.size(), 1u);

  // Another payload under the known id is refused, and nothing runs.
  const auto changed =
      runDesktop(*node_, desktopFrame(intentFor("c1", "browser.open", "https://example.org/b")));
  // The id is the same but the address differs, so the digest differs too. The journal refuses
  // rather than answering with the record of the first address.
  EXPECT_EQ(changed.error().text, "action_id_payload_changed");
  EXPECT_EQ(executed_.size(), 1u);
}

// Covers the two saves of a run: "attempted" before the effect and the outcome after it. What is
// on disk must never claim more than was known when it was written.
TEST_F(DesktopTest, JournalOutcomes) {
  struct Case {
    const char* name;
    // failSave is the number of the save that fails, 0 for none. With 1 the effect is never
    // reached; with 2 it has run once, the disk still says "attempted" and the caller is told that
    // the outcome is unknown.
    int failSave, killAfterSave;
    bool executorFails;
    std::string wantError;   // empty: a record is returned
    std::string wantStored;  // the state on disk afterwards; empty: no record
    std::size_t wantRuns;
  };
  const Case cases[] = {
      {"executor fails", 0, 0, true, "", "failed", 1},
      {"attempted record not written", 1, 0, false, "desktop_journal_unavailable", "", 0},
      {"outcome not written", 2, 0, false, "desktop_outcome_unknown_no_replay", "attempted", 1},
  };
  for (const Case& c : cases) {
    Bench t;
    t.journal_.failSave = c.failSave;
    t.executorFails_ = c.executorFails;
    const auto run = runDesktop(*t.node_, desktopFrame(intentFor("c1", "screen.lock", "")));
    EXPECT_EQ(run ? "" : run.error().text, c.wantError) << c.name;
    // A failed action is still a successful call: the failure is told in the record, under a fixed
    // code, without the executor's own words.
    if (run && c.executorFails) {
      EXPECT_EQ((*run)["code"], "native_action_failed") << c.name;
    }
    const auto stored = t.journal_.records.find("c1");
    // No record reads as an empty text, the same as wantStored in the case where the first save
    // fails.
    EXPECT_EQ(stored == t.journal_.records.end() ? "" : std::string((*stored).second["state"]),
              c.wantStored)
        << c.name;
    EXPECT_EQ(t.executed_.size(), c.wantRuns) << c.name;
  }
}

// Each case stops runDesktop before its first save, so the peer gets a plain refusal and the same
// command may be sent again later.
TEST_F(DesktopTest, RefusalsBeforeAnythingIsJournaled) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no executor", [](Bench& b) { b.node_->onExecuteDesktop = nullptr; },
       "desktop_adapter_unavailable"},
      {"no journal", [](Bench& b) { b.node_->onSaveAction = nullptr; },
       "desktop_adapter_unavailable"},
      {"stored record unreadable",
       [](Bench& b) {
         // The loader's own text, "damaged", is replaced by the journal's code for an unreadable
         // record.
         b.node_->onLoadAction = [](const std::string&) -> Result<json::Value> {
           return fail("damaged");
         };
       },
       "desktop_journal_unreadable"},
      {"authority refresh fails",
       [](Bench& b) { b.node_->onRefreshAuthority = [] { return Status(fail("offline")); }; },
       "desktop_authority_unavailable"},
      {"another device after the refresh",
       [](Bench& b) {
         b.node_->onRefreshAuthority = [&b] {
           // The session changes between the two admissions. The device comparison right after the
           // refresh catches it, before the second admission could call it a context mismatch.
           b.client_->setSession({"tok2", "dev-other", "bob"});
           return Status{};
         };
       },
       "session_changed"},
      {"permission withdrawn during the refresh",
       [](Bench& b) {
         b.node_->onRefreshAuthority = [&b] {
           // The first admission has passed by now. Only the second one, made after the refresh,
           // can see that the permission is gone.
           b.client_->setDesktopGrant("audio", false);
           return Status{};
         };
       },
       "desktop_local_permission_denied"},
  };
  for (const auto& c : cases) {
    Bench b;
    c.arrange(b);
    const auto run = runDesktop(*b.node_, desktopFrame(intentFor("c1", "audio.key", "mute")));
    EXPECT_EQ(run ? "" : run.error().text, c.want) << c.name;
    // Checked for each refusal: an "attempted" record left here would block the id, since a repeat
    // gets the stored record instead of a run.
    EXPECT_TRUE(b.journal_.records.empty()) << c.name;
    EXPECT_TRUE(b.executed_.empty()) << c.name;
  }
}

// The process dies after each persisted step; the next start never runs the
// action again and returns what the journal holds.
TEST_F(DesktopTest, KilledAfterEachSaveNeverRunsTwice) {
  // 1 dies after "attempted" is saved and before the effect; 2 dies after the outcome is saved.
  for (const int killAfter : {1, 2}) {
    Bench t;
    t.journal_.killAfterSave = killAfter;
    const json::Value frame = desktopFrame(intentFor("c1", "audio.key", "volume_up"));
    // The exception stands for the death of the process: it leaves runDesktop without an answer,
    // while the journal keeps what was saved.
    EXPECT_THROW((void)runDesktop(*t.node_, frame), Killed);
    t.journal_.killAfterSave = 0;
    // The same frame on a new node, as if the peer had sent it again after the restart.
    const auto again = runDesktop(*t.freshNode(), frame);
    ASSERT_TRUE(again);
    // After 1 the answer is "attempted" with no run at all, since whether the effect happened
    // can't be told from the journal. After 2 it is "completed" with the single run from before
    // the death.
    EXPECT_EQ((*again)["state"], killAfter == 1 ? "attempted" : "completed");
    EXPECT_EQ(t.executed_.size(), killAfter == 1 ? 0u : 1u);
  }
}

TEST_F(DesktopTest, FileActions) {
  // One frame serves the three benches below, because each pairs the same main device and has the
  // same device id.
  const json::Value frame = desktopFrame(intentFor("f1", "file.list", R"({"resource":"r1"})"));
  // Without the file engine the record stays "attempted".
  EXPECT_EQ(runDesktop(*node_, frame).error().text, "file_adapter_unavailable");
  // perform returned an error and not a record, so the first save was never replaced by an
  // outcome.
  EXPECT_EQ(journal_.records["f1"]["state"], "attempted");

  // Without a usable device key nothing is journaled: no receipt could be signed.
  {
    Bench t;
    // The pairing is untouched, so admission passes and the refusal comes from the check of this
    // device's own key.
    t.client_->identity().seed = "damaged";
    // With a working file engine in place, the missing signer is the only thing that can stop the
    // action.
    t.node_->onExecuteFile = [](const std::string&, const std::string&,
                                const std::string&) -> Result<json::Value> {
      return json::Value::object();
    };
    EXPECT_EQ(runDesktop(*t.node_, frame).error().text, "file_receipt_signer_unavailable");
    EXPECT_TRUE(t.journal_.records.empty());
  }

  // A failed file operation comes back as a receipt signed by this device.
  Bench t;
  t.node_->onExecuteFile = [](const std::string&, const std::string&,
                              const std::string&) -> Result<json::Value> {
    // This text must not reach the peer; the signed body carries the fixed code instead.
    return fail("no root");
  };
  const auto receipt = runDesktop(*t.node_, frame);
  ASSERT_TRUE(receipt) << receipt.error().text;
  EXPECT_EQ((*receipt)["state"], "failed");
  // Outside the signature only the state tells of the failure. The code is read from the verified
  // body below.
  EXPECT_FALSE(receipt->contains("code"));
  protocol::Signed signedRecord;
  ASSERT_TRUE(velkoran::json::strict((*receipt)["signed_file_result"].dump(), signedRecord));
  // Verifying with the public half of the bench's own device key shows who signed; the main
  // device's key plays no part in a receipt.
  const auto body = protocol::detail::verifyBody(signedRecord.body, signedRecord.signature,
                                                 identity::publicOf(identity::key64('d')));
  ASSERT_TRUE(body) << body.error().text;
  const json::Value full = json::Value::parse(*body);
  EXPECT_EQ(full["code"], "native_action_failed");
  EXPECT_EQ(full["action_id"], "f1");
  // The journal stores the receipt in the form it was returned, so a repeat gets the same
  // signature back without signing again.
  EXPECT_EQ(t.journal_.records["f1"], *receipt);
}

// A local limit on files (a read-only folder) refuses before the journal, so
// the peer gets its code and nothing looks uncertain; a stored outcome is
// still answered as it was recorded.
TEST_F(DesktopTest, FileLimitsRefuseBeforeTheJournal) {
  const json::Value write =
      desktopFrame(intentFor("w1", "file.write", R"({"resource":"r1","path":"a"})"));
  // Two lists, to tell being asked for admission apart from being run.
  std::vector<std::string> executed, asked;
  node_->onExecuteFile = [&](const std::string& action, const std::string&,
                             const std::string&) -> Result<json::Value> {
    executed.push_back(action);
    return json::Value{{"written", 1}};
  };
  bool readOnly = true;
  node_->onAdmitFile = [&](const std::string& action, const std::string& arguments) -> Status {
    // Noted before the answer is given, so refused requests are listed as well.
    asked.push_back(action + " " + arguments);
    if (readOnly) return json::rejected("file_root_read_only");
    return {};
  };
  // Grants the category that Bench leaves out; otherwise the permission check would refuse first
  // and the folder's limit would never be asked.
  client_->setDesktopGrant("files_write", true);

  const auto refused = runDesktop(*node_, write);
  EXPECT_EQ(refused ? "" : refused.error().text, "file_root_read_only");
  // Asked once, with the action and the arguments exactly as the intent carries them.
  EXPECT_EQ(asked, (std::vector<std::string>{R"(file.write {"resource":"r1","path":"a"})"}));
  EXPECT_TRUE(journal_.records.empty());
  EXPECT_TRUE(executed.empty());

  // The refusal left no record, so the very same frame may now run.
  readOnly = false;
  const auto done = runDesktop(*node_, write);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ((*done)["state"], "completed");
  // Read-only again, yet the repeat below succeeds: the stored outcome is looked up before
  // admitFile is asked.
  readOnly = true;
  const auto repeated = runDesktop(*node_, write);
  ASSERT_TRUE(repeated) << repeated.error().text;
  EXPECT_EQ(*repeated, *done);
  // One run for three calls: the first was refused and the last was answered from the journal.
  EXPECT_EQ(executed.size(), 1u);
}

// Notes key events and opened files in the order they come, and fails a call when its flag is
// cleared. By default the calls succeed but no program file exists, so a case must add the one it
// wants found.
class FakeSystem final : public DesktopSystem {
 public:
  std::vector<std::pair<int, bool>> keys;
  std::vector<std::string> opened;
  bool lockWorks = true, shellWorks = true, hasSystemDir = true;
  // Paths with forward slashes, whatever separator the code under test joins them with.
  std::set<std::string> files;

  void key(std::uint8_t code, bool up) override { keys.emplace_back(code, up); }
  bool lockWorkStation() override { return lockWorks; }
  std::optional<std::filesystem::path> systemDirectory() override {
    if (!hasSystemDir) return std::nullopt;
    // The parent of this path is the Windows directory from which the program paths are built.
    return std::filesystem::path("C:/Windows/System32");
  }
  std::string environment(const std::string& name) override {
    return name == "ProgramFiles" ? std::string("C:/Program Files") : std::string();
  }
  bool isRegularFile(const std::filesystem::path& p) override {
    // generic_string turns backslashes into forward slashes on Windows, so the lookup matches the
    // way the cases write their paths.
    return files.count(p.generic_string()) > 0;
  }
  bool shellOpen(const std::string& f) override {
    // Noted even when the shell refuses, so a case can tell a refused open from one that was never
    // tried.
    opened.push_back(f);
    return shellWorks;
  }
};

TEST(ExecuteDesktop, MediaKeysPressAndRelease) {
  const std::pair<const char*, int> keys[] = {{"mute", 173},      {"volume_down", 174},
                                              {"volume_up", 175}, {"next", 176},
                                              {"previous", 177},  {"play_pause", 179}};
  for (const auto& [name, code] : keys) {
    FakeSystem f;
    ASSERT_TRUE(executeDesktop(f, "audio.key", name)) << name;
    // Compares the whole list: one press, then one release of the same key, and nothing else.
    EXPECT_EQ(f.keys, (std::vector<std::pair<int, bool>>{{code, false}, {code, true}})) << name;
  }
}

// Follows an action from its name to what the shell is given. A failure before the shell must
// leave nothing opened, while a refusal by the shell itself still shows the attempt.
TEST(ExecuteDesktop, ProgramsPagesAndTheirFailures) {
  struct Case {
    const char* name;
    std::string action, value;
    std::function<void(FakeSystem&)> arrange;
    std::string wantError;
    std::vector<std::string> wantOpened;
  };
  // For notepad, C:/Windows/System32 gives C:/Windows and then C:/Windows/System32/notepad.exe,
  // which the case has put among the files. Solitaire's path is built from ProgramFiles but no
  // such file was added, so it counts as not installed. Plain http and file actions are turned
  // away before any system call.
  const std::vector<Case> cases = {
      {"notepad",
       "app.launch",
       "notepad",
       [](FakeSystem& f) { f.files.insert("C:/Windows/System32/notepad.exe"); },
       "",
       {"C:/Windows/System32/notepad.exe"}},
      {"explorer",
       "app.launch",
       "explorer",
       [](FakeSystem& f) { f.files.insert("C:/Windows/explorer.exe"); },
       "",
       {"C:/Windows/explorer.exe"}},
      {"solitaire missing",
       "app.launch",
       "solitaire",
       [](FakeSystem&) {},
       "application_not_installed",
       {}},
      {"no system directory",
       "app.launch",
       "paint",
       [](FakeSystem& f) { f.hasSystemDir = false; },
       "system_directory_unavailable",
       {}},
      {"page",
       "browser.open",
       "https://example.org/",
       [](FakeSystem&) {},
       "",
       {"https://example.org/"}},
      {"shell refuses",
       "browser.open",
       "https://example.org/",
       [](FakeSystem& f) { f.shellWorks = false; },
       "native_open_failed",
       {"https://example.org/"}},
      {"plain http",
       "browser.open",
       "http://example.org/",
       [](FakeSystem&) {},
       "unsupported_desktop_action",
       {}},
      {"lock refused",
       "screen.lock",
       "",
       [](FakeSystem& f) { f.lockWorks = false; },
       "lock_failed",
       {}},
      {"file action", "file.list", "{}", [](FakeSystem&) {}, "unsupported_desktop_action", {}},
  };
  for (const auto& c : cases) {
    FakeSystem f;
    c.arrange(f);
    const auto done = executeDesktop(f, c.action, c.value);
    // Success is shown as an empty text, to match an empty wantError.
    EXPECT_EQ(done ? "" : done.error().text, c.wantError) << c.name;
    std::vector<std::string> opened;
    // Program paths in one separator style; addresses as they were opened.
    for (const auto& o : f.opened)
      opened.push_back(
          o.find("://") == std::string::npos ? std::filesystem::path(o).generic_string() : o);
    EXPECT_EQ(opened, c.wantOpened) << c.name;
  }
}

}  // namespace
}  // namespace velkoran::relay
