#include "win7-client/update/monitor_rounds.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velkoran::update {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

class FakeClock : public RoundClock {
 public:
  milliseconds now() override { return t; }
  void sleep(milliseconds d) override { t += d; }
  milliseconds t{1'000'000};  // any origin
};

// Rounds answer from a script (the last answer repeats) and note when they ran.
struct Rounds {
  FakeClock clock;
  std::vector<bool> script;
  std::vector<milliseconds> ranAt;
  int runningFor = -1;  // rounds after which the new window is gone; -1: never

  RoundOutcome run(const RoundSchedule& schedule = {}) {
    const milliseconds origin = clock.t;
    auto round = [&] {
      ranAt.push_back(clock.t - origin);
      const std::size_t i = std::min(ranAt.size() - 1, script.size() - 1);
      return script[i];
    };
    auto running = [&] { return runningFor < 0 || static_cast<int>(ranAt.size()) < runningFor; };
    return verifyRounds(schedule, clock, round, running);
  }
};

TEST(MonitorRounds, SevenGoodRoundsInARowTakeThirtySeconds) {
  Rounds r;
  r.script = {true};
  EXPECT_EQ(r.run(), RoundOutcome::kVerified);
  ASSERT_EQ(r.ranAt.size(), 7u);
  EXPECT_EQ(r.ranAt.back(), 30s);
}

TEST(MonitorRounds, ABadRoundStartsTheCountOver) {
  Rounds r;
  r.script = {true, true, true, true, true, true, false, true};
  EXPECT_EQ(r.run(), RoundOutcome::kVerified);
  ASSERT_EQ(r.ranAt.size(), 14u);  // the bad seventh, then seven more
  EXPECT_EQ(r.ranAt.back(), 65s);
}

TEST(MonitorRounds, NeverSevenInARowBeforeTheDeadlineIsNotVerified) {
  // Six good, one bad, over and over: e.g. a window whose service view says offline now and then.
  Rounds r;
  for (int i = 0; i < 30; ++i) r.script.push_back(i % 7 != 6);
  EXPECT_EQ(r.run(), RoundOutcome::kExpired);
  ASSERT_EQ(r.ranAt.size(), 18u);  // at 0, 5, ..., 85 seconds
  EXPECT_EQ(r.ranAt.back(), 85s);

  Rounds bad;
  bad.script = {false};
  EXPECT_EQ(bad.run(), RoundOutcome::kExpired);
  EXPECT_EQ(bad.ranAt.size(), 18u);
}

TEST(MonitorRounds, ARoundStartedBeforeTheDeadlineCountsOneAtItDoesNot) {
  Rounds justBefore;
  justBefore.script = {true};
  EXPECT_EQ(justBefore.run({.window = 30s + 1ms, .spacing = 5s}), RoundOutcome::kVerified);

  Rounds atDeadline;
  atDeadline.script = {true};
  EXPECT_EQ(atDeadline.run({.window = 30s, .spacing = 5s}), RoundOutcome::kExpired);
  EXPECT_EQ(atDeadline.ranAt.size(), 6u);
}

TEST(MonitorRounds, StopsWhenTheNewWindowEnds) {
  Rounds r;
  r.script = {true};
  r.runningFor = 3;
  EXPECT_EQ(r.run(), RoundOutcome::kEnded);
  EXPECT_EQ(r.ranAt.size(), 3u);

  // The round that completes the proof wins even if the window is gone after it.
  Rounds last;
  last.script = {true};
  last.runningFor = 7;
  EXPECT_EQ(last.run(), RoundOutcome::kVerified);
}

TEST(MonitorRounds, ShortenedPeriodsKeepTheRule) {
  Rounds r;
  r.script = {true, true, true, false, true};
  EXPECT_EQ(r.run({.window = 2s, .spacing = 100ms}), RoundOutcome::kVerified);
  ASSERT_EQ(r.ranAt.size(), 11u);
  EXPECT_EQ(r.ranAt.back(), 1000ms);
}

}  // namespace
}  // namespace velkoran::update
