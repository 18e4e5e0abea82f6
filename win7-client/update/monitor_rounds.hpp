// The monitor's proof that a new window really came up: rounds of checks a
// fixed time apart, counted until enough good ones follow each other or the
// time runs out. The clock is injected so that tests need not wait.
#pragma once

#include <chrono>
#include <functional>

namespace velkoran::update {

// How long the new window has to prove itself, the pause between rounds, and
// how many good rounds in a row prove it.
inline constexpr std::chrono::milliseconds kVerifyWindow{90'000};
inline constexpr std::chrono::milliseconds kRoundSpacing{5'000};
inline constexpr int kGoodRoundsInARow = 7;

struct RoundSchedule {
  std::chrono::milliseconds window = kVerifyWindow;
  std::chrono::milliseconds spacing = kRoundSpacing;
};

class RoundClock {
 public:
  virtual ~RoundClock() = default;
  virtual std::chrono::milliseconds now() = 0;  // from any fixed origin
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

enum class RoundOutcome {
  kVerified,  // seven good rounds in a row
  kEnded,     // the new window stopped running first
  kExpired,   // the window of time passed first
};

// The streak of good rounds; any other round starts it over.
class RoundCounter {
 public:
  // True when this round completes the proof.
  bool add(bool good) {
    streak_ = good ? streak_ + 1 : 0;
    return streak_ >= kGoodRoundsInARow;
  }
  int streak() const { return streak_; }

 private:
  int streak_ = 0;
};

// Runs rounds while the clock is before the deadline: `round` says whether a
// round was good; after a round that did not complete the proof, `running`
// says whether the new window still runs, and the clock sleeps one spacing.
RoundOutcome verifyRounds(const RoundSchedule& schedule, RoundClock& clock,
                          const std::function<bool()>& round, const std::function<bool()>& running);

}  // namespace velkoran::update
