/*
 * Repeats a check at fixed spacing until the streak is complete, the window ends or time runs out.
 */
#include "win7-client/update/monitor_rounds.hpp"

namespace velkoran::update {

RoundOutcome verifyRounds(const RoundSchedule& schedule, RoundClock& clock,
                          const std::function<bool()>& round,
                          const std::function<bool()>& running) {
  const auto deadline = clock.now() + schedule.window;
  RoundCounter counter;
  while (clock.now() < deadline) {
    // Judged before running(), so a completed proof stands even if the window has just gone.
    if (counter.add(round())) return RoundOutcome::kVerified;
    if (!running()) return RoundOutcome::kEnded;
    clock.sleep(schedule.spacing);
  }
  return RoundOutcome::kExpired;
}

}  // namespace velkoran::update
