// Task submission against the service stand-in, which checks the security
// block on its own: the client's record on real sealed files across a restart,
// sign-out with an unconfirmed submission, and reconciliation by the job list.
#include "win7-client/tasks/submission.hpp"

#include <gtest/gtest.h>

#include "win7-client/identity/pairing.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/identity/standin_account_windows_test.hpp"
#include "win7-client/tasks/deliveries.hpp"
#include "win7-client/tasks/deliveries_windows.hpp"

namespace velkoran::tasks {
namespace {
namespace fs = std::filesystem;

// A trusted device of a fresh account, paired with the account's main device.
class TaskStandInTest : public identity::StandInAccountTest {
 protected:
  // The order matters: login creates the session whose device id is approved, refresh runs after
  // the approval so the client can pick it up, and the owner link is connected last. Without the
  // pairing, submit would stop at the security block and post nothing.
  void SetUp() override {
    identity::StandInAccountTest::SetUp();
    ASSERT_EQ(text(identity::login(*client_, user_, identity::kStandInPassword, "Win7 · TASKS")),
              "ok");
    standIn_.call("POST", "devices/approve",
                  {{"device_id", client_->session().deviceId}, {"trusted", true}});
    ASSERT_EQ(text(identity::refresh(*client_)), "ok");
    const json::Value link =
        standIn_.call("POST", "owner/link", {{"username", user_}, {"auto_answer", true}});
    ASSERT_EQ(text(identity::connectOwner(*client_, link["link"].get<std::string>())), "ok");
    conversation_ = account_["conversation_id"].get<std::string>();
  }
  // As start-up does: the pending record comes back from the store.
  void restart() {
    open();
    std::optional<service::Pending> pending;
    ASSERT_TRUE(storage::loadRecord(store_ / storage::kPending, pending));
    client_->setPending(pending);
  }
  // Reads the sealed file, not the client's memory, so the tests see what a restart would find. A
  // record that cannot be loaded makes value() throw and fails the test.
  json::Value storedPending() { return storage::loadPrivate(store_ / storage::kPending).value(); }
  json::Value tasks() { return standIn_.call("GET", "tasks")["tasks"]; }
  void jobState(const std::string& commandId, const std::string& state) {
    standIn_.call("POST", "jobs/state", {{"command_id", commandId}, {"state", state}});
  }

  std::string conversation_;
};

TEST_F(TaskStandInTest, TheServiceVerifiesTheBlockAndQueuesTheTask) {
  // The text mixes Cyrillic, angle brackets and an ampersand, so a difference in encoding between
  // the security block and the posted text would have a chance to show in the verification result.
  ASSERT_EQ(text(submit(*client_, conversation_, "открой <почту> & жди")), "ok");
  const json::Value recorded = tasks();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["verification"], "ok");
  EXPECT_EQ(recorded[0]["text"], "открой <почту> & жди");
  const std::string commandId = recorded[0]["command_id"];
  EXPECT_TRUE(commandId.starts_with("win7-"));
  EXPECT_EQ(standIn_.call("GET", "jobs")["jobs"][0]["state"], "queued");
  EXPECT_TRUE(storedPending().is_null()) << "confirmed, so nothing stays pending";
}

TEST_F(TaskStandInTest, ALostAnswerKeepsTheRecordAcrossARestartUntilTheJobListSettlesIt) {
  standIn_.call("POST", "commands/fault", {{"fault", "drop"}, {"times", 1}});
  EXPECT_EQ(text(submit(*client_, conversation_, "first")), service::message::kNoSecureConnection);
  const json::Value pending = storedPending();
  ASSERT_TRUE(pending.is_object());
  EXPECT_EQ(pending["digest"], taskDigest(conversation_, "first"));

  restart();
  // The refusal now comes from the record reloaded from disk, which shows that the block on a
  // second task survives the restart.
  EXPECT_EQ(text(submit(*client_, conversation_, "second")), message::kPreviousUnconfirmed);
  EXPECT_EQ(tasks().size(), 1u) << "nothing was sent again";

  const std::string commandId = pending["command_id"];
  // An "unknown" job is found but settles nothing, so the record is kept. "running" is enough to
  // clear it: the question is whether the task arrived, not whether it has finished.
  jobState(commandId, "unknown");
  EXPECT_EQ(text(checkPending(*client_)), message::kJobUnknown);
  EXPECT_TRUE(storedPending().is_object());
  jobState(commandId, "running");
  EXPECT_EQ(text(checkPending(*client_)), "ok");
  EXPECT_TRUE(storedPending().is_null());
  EXPECT_FALSE(client_->pendingCopy());
}

TEST_F(TaskStandInTest, SignOutJournalsAnUnconfirmedTaskUntilItsJobEnds) {
  // A 503 is no refusal, so submit leaves the record pending for sign-out to deal with.
  standIn_.call("POST", "commands/fault",
                {{"fault", "server_error"}, {"times", 1}, {"status", 503}});
  EXPECT_NE(text(submit(*client_, conversation_, "task")), "ok");
  const std::string commandId = storedPending()["command_id"];

  // Sign-out moves the open submission from the pending record into a journal file named after its
  // command id, leaving the pending slot empty.
  ASSERT_EQ(text(suspendAndLogout(*client_)), "ok");
  EXPECT_TRUE(client_->session().token.empty());
  EXPECT_TRUE(storedPending().is_null());
  const json::Value entry =
      storage::loadPrivate(store_ / storage::kSuspendedDeliveryDir / (commandId + ".dpapi"))
          .value();
  EXPECT_EQ(entry["outcome"], "unknown_no_replay");
  EXPECT_EQ(entry["username"], user_);
  EXPECT_EQ(entry["pending"]["command_id"], commandId);
  // The account store is passed as if it were a profile, which works because the scan includes the
  // given directory itself.
  EXPECT_TRUE(tasks::anyAccountUncertainty(store_));

  ASSERT_EQ(text(identity::login(*client_, user_, identity::kStandInPassword, "Win7 · TASKS")),
            "ok");
  auto journal = tasks::storeDeliveryJournal(store_);
  // The first pass holds the delivery back while its job has not ended. Once the job is
  // "completed", the second pass marks the same file resolved, and the store stops counting as
  // uncertain.
  EXPECT_EQ(text(reconcileSuspendedDeliveries(*client_, *journal)), message::kUnconfirmedHeldBack);
  jobState(commandId, "completed");
  EXPECT_EQ(text(reconcileSuspendedDeliveries(*client_, *journal)), "ok");
  const json::Value resolved =
      storage::loadPrivate(store_ / storage::kSuspendedDeliveryDir / (commandId + ".dpapi"))
          .value();
  EXPECT_EQ(resolved["outcome"], "resolved_no_replay");
  EXPECT_EQ(resolved["state"], "completed");
  EXPECT_FALSE(tasks::anyAccountUncertainty(store_));
  EXPECT_EQ(tasks().size(), 1u) << "nothing was ever resent";
}

}  // namespace
}  // namespace velkoran::tasks
