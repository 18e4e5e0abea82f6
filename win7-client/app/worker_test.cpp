#include "win7-client/app/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::app {
namespace {

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    client_ = std::make_unique<service::Client>(
        "https://svc.example/mirvesta/", std::make_unique<service::ScriptedExchange>(),
        service::Platform{[this] { return now_; },
                          [](std::size_t n) { return std::string(n, 'r'); }});
    client_->setSession({"tok", "dev-1", "bob"});
    ops_.refresh = [this]() -> Result<identity::AccountView> {
      calls_.push_back("refresh");
      if (refreshFails_) return fail("no service");
      identity::AccountView view;
      view.conversationId = "c";
      return view;
    };
    ops_.pairingInProgress = [this] { return pairing_; };
    ops_.completePairing = [this]() -> Status {
      calls_.push_back("pair");
      return {};
    };
    ops_.pulse = [this](const std::string& id) -> Status {
      calls_.push_back("pulse");
      EXPECT_EQ(id, "p");
      return fail("pulse refused");
    };
    ops_.conversations = [this]() -> Result<std::vector<json::Value>> {
      calls_.push_back("chats");
      return std::vector<json::Value>{{{"id", "c"}}};
    };
  }
  Worker worker() {
    return Worker(
        *client_, ops_,
        [this](window::UiEvent e) {
          events_.push_back(std::move(e));
          return true;
        },
        "p");
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.kind + "@" + e.device);
    return out;
  }

  std::int64_t now_ = 1'000;
  std::unique_ptr<service::Client> client_;
  WorkerOperations ops_;
  std::vector<std::string> calls_;
  std::vector<window::UiEvent> events_;
  bool refreshFails_ = false;
  bool pairing_ = false;
};

TEST_F(WorkerTest, SignedOutRoundsDoNothing) {
  client_->setSession({});
  auto w = worker();
  w.round();
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(WorkerTest, GoodRoundReportsTheViewThenTheChats) {
  auto w = worker();
  w.round();
  EXPECT_EQ(calls_, (std::vector<std::string>{"refresh", "chats"}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"view@dev-1", "chats@dev-1"}));
  EXPECT_EQ(events_[0].account.conversationId, "c");
  EXPECT_EQ(events_[1].chats.size(), 1u);
}

TEST_F(WorkerTest, FailedRefreshStillCompletesPairingAndPulses) {
  refreshFails_ = true;
  pairing_ = true;
  client_->setTrusted(true);
  auto w = worker();
  w.round();
  EXPECT_EQ(calls_, (std::vector<std::string>{"refresh", "pair", "pulse"}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"pair-connected@dev-1", "refresh-error@dev-1"}));
  EXPECT_EQ(events_[1].err->text, "no service");
}

TEST_F(WorkerTest, PulseAtMostOnceInTenSecondsEvenWhenItFails) {
  client_->setTrusted(true);
  auto w = worker();
  std::vector<std::int64_t> pulsedAt;
  for (std::int64_t t = 0; t <= 24; t += 2) {
    now_ = 1'000 + t;
    const auto before = std::count(calls_.begin(), calls_.end(), "pulse");
    w.round();
    if (std::count(calls_.begin(), calls_.end(), "pulse") > before) pulsedAt.push_back(t);
  }
  EXPECT_EQ(pulsedAt, (std::vector<std::int64_t>{0, 12, 24}));

  client_->setTrusted(false);
  calls_.clear();
  now_ += 100;
  w.round();
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "pulse"), 0);
}

TEST_F(WorkerTest, NodeLoopStartsOnceAfterTheFirstGoodRefreshOnly) {
  ops_.startNodeLoop = [this] { calls_.push_back("node"); };
  auto w = worker();
  refreshFails_ = true;
  w.round();
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "node"), 0);

  refreshFails_ = false;
  w.round();
  EXPECT_EQ(calls_.back(), "node") << "started after the view and the chats";
  client_->setSession({});
  w.round();
  client_->setSession({"tok2", "dev-2", "ann"});
  w.round();
  w.round();
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "node"), 1);
}

TEST_F(WorkerTest, RunsAtOnceAndEndsWhenStopped) {
  base::StopSignal stop;
  std::promise<void> firstEvent;
  std::atomic<int> sent = 0;
  Worker w(
      *client_, ops_,
      [&](window::UiEvent) {
        if (sent++ == 0) firstEvent.set_value();
        return true;
      },
      "p");
  const auto started = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] { w.run(stop); });
  ASSERT_EQ(firstEvent.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWorkerPeriod);
  stop.close();
  EXPECT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace velkoran::app
