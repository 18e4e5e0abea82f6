#include "win7-client/app/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::app {
namespace {

// Records each call in `calls`; the flags choose the answers.
class FakeOperations : public WorkerOperations {
 public:
  Result<identity::AccountView> refresh() override {
    calls.push_back("refresh");
    if (refreshFails) return fail("no service");
    identity::AccountView view;
    view.conversationId = "c";
    return view;
  }
  bool pairingInProgress() override { return pairing; }
  Status completePairing() override {
    calls.push_back("pair");
    return {};
  }
  Status pulse(const std::string& id) override {
    calls.push_back("pulse");
    EXPECT_EQ(id, "p");
    return fail("pulse refused");
  }
  Result<std::vector<json::Value>> conversations() override {
    calls.push_back("chats");
    return std::vector<json::Value>{{{"id", "c"}}};
  }
  void startNodeLoop() override { calls.push_back("node"); }

  std::vector<std::string> calls;
  bool refreshFails = false;
  bool pairing = false;
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    client_ = std::make_unique<service::Client>(
        "https://svc.example/mirvesta/", std::make_unique<service::ScriptedExchange>(),
        service::Platform{[this] { return now_; },
                          [](std::size_t n) { return std::string(n, 'r'); }});
    client_->setSession({"tok", "dev-1", "bob"});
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
  // Each event's kind as the window would route it, and its device.
  std::vector<std::pair<std::size_t, std::string>> kinds() const {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (const auto& e : events_) out.emplace_back(e.event.index(), e.device);
    return out;
  }
  template <class E>
  static std::pair<std::size_t, std::string> kind(std::string device) {
    return {window::Event(E{}).index(), std::move(device)};
  }

  std::int64_t now_ = 1'000;
  std::unique_ptr<service::Client> client_;
  FakeOperations ops_;
  std::vector<window::UiEvent> events_;
};

TEST_F(WorkerTest, SignedOutRoundsDoNothing) {
  client_->setSession({});
  auto w = worker();
  w.round();
  EXPECT_TRUE(ops_.calls.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(WorkerTest, GoodRoundReportsTheViewThenTheChats) {
  auto w = worker();
  w.round();
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"refresh", "chats", "node"}));
  EXPECT_EQ(kinds(),
            (std::vector{kind<window::ViewArrived>("dev-1"), kind<window::ChatsArrived>("dev-1")}));
  EXPECT_EQ(std::get<window::ViewArrived>(events_[0].event).view.conversationId, "c");
  EXPECT_EQ(std::get<window::ChatsArrived>(events_[1].event).chats.size(), 1u);
}

TEST_F(WorkerTest, FailedRefreshStillCompletesPairingAndPulses) {
  ops_.refreshFails = true;
  ops_.pairing = true;
  client_->setTrusted(true);
  auto w = worker();
  w.round();
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"refresh", "pair", "pulse"}));
  EXPECT_EQ(kinds(), (std::vector{kind<window::OwnerConnected>("dev-1"),
                                  kind<window::RefreshFailed>("dev-1")}));
  EXPECT_EQ(std::get<window::RefreshFailed>(events_[1].event).err.text, "no service");
}

TEST_F(WorkerTest, PulseAtMostOnceInTenSecondsEvenWhenItFails) {
  client_->setTrusted(true);
  auto w = worker();
  std::vector<std::int64_t> pulsedAt;
  for (std::int64_t t = 0; t <= 24; t += 2) {
    now_ = 1'000 + t;
    const auto before = std::count(ops_.calls.begin(), ops_.calls.end(), "pulse");
    w.round();
    if (std::count(ops_.calls.begin(), ops_.calls.end(), "pulse") > before) pulsedAt.push_back(t);
  }
  EXPECT_EQ(pulsedAt, (std::vector<std::int64_t>{0, 12, 24}));

  client_->setTrusted(false);
  ops_.calls.clear();
  now_ += 100;
  w.round();
  EXPECT_EQ(std::count(ops_.calls.begin(), ops_.calls.end(), "pulse"), 0);
}

TEST_F(WorkerTest, NodeLoopStartsOnceAfterTheFirstGoodRefreshOnly) {
  auto w = worker();
  ops_.refreshFails = true;
  w.round();
  EXPECT_EQ(std::count(ops_.calls.begin(), ops_.calls.end(), "node"), 0);

  ops_.refreshFails = false;
  w.round();
  EXPECT_EQ(ops_.calls.back(), "node") << "started after the view and the chats";
  client_->setSession({});
  w.round();
  client_->setSession({"tok2", "dev-2", "ann"});
  w.round();
  w.round();
  EXPECT_EQ(std::count(ops_.calls.begin(), ops_.calls.end(), "node"), 1);
}

TEST_F(WorkerTest, RunsAtOnceAndEndsWhenStopped) {
  base::StopSignal stop;
  std::promise<void> firstEvent;
  std::atomic<int> sent = 0;
  // Built directly rather than through worker(), because the sender has to signal the test thread.
  Worker w(
      *client_, ops_,
      [&](window::UiEvent) {
        // A promise can be set only once, and a round sends more than one event, hence the
        // counter.
        if (sent++ == 0) firstEvent.set_value();
        return true;
      },
      "p");
  const auto started = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] { w.run(stop); });
  ASSERT_EQ(firstEvent.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Less than one period has passed, so the first round did not wait for a tick.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWorkerPeriod);
  stop.close();
  EXPECT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace velkoran::app
