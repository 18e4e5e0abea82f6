/*
 * Checks the bounded queue and the stop signal with real threads. A sender or sleeper runs through
 * std::async, and a short timed wait on its future shows that it is still blocked. Receiving a
 * value or closing the signal then has to release it.
 */
#include "win7-client/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velkoran::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, ThirtyThirdSenderWaitsForTheReader) {
  StopSignal stop;
  BoundedQueue<int> queue(32, stop);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(queue.send(i));

  auto late = std::async(std::launch::async, [&] { return queue.send(32); });
  // The 33rd value finds all 32 places taken, so its sender must still be waiting.
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);

  // Draining one makes room; the waiting sender then gets through, in order.
  EXPECT_EQ(queue.tryReceive(), 0);
  EXPECT_TRUE(late.get());
  for (int i = 1; i <= 32; ++i) EXPECT_EQ(queue.tryReceive(), i);
  EXPECT_EQ(queue.tryReceive(), std::nullopt);
}

TEST(BoundedQueue, ClosingTheStopSignalDropsWaitingAndLaterEvents) {
  StopSignal stop;
  BoundedQueue<int> queue(1, stop);
  ASSERT_TRUE(queue.send(1));
  auto waiting = std::async(std::launch::async, [&] { return queue.send(2); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  stop.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(queue.send(3));
  // Closing drops only values not yet queued: 1 was already in and can still be read, while 2 and
  // 3 are gone.
  EXPECT_EQ(queue.tryReceive(), 1);
  EXPECT_EQ(queue.tryReceive(), std::nullopt);
}

TEST(StopSignal, WakesSleepersAndClosesOnce) {
  StopSignal stop;
  // False means the time ran out with the signal still open.
  EXPECT_FALSE(stop.waitFor(10ms));
  std::atomic<int> hooks = 0;
  stop.onClose([&] { ++hooks; });
  auto sleeper = std::async(std::launch::async, [&] { return stop.waitFor(10s); });
  stop.close();
  // The second close returns early, so the hook count below stays at 1.
  stop.close();
  EXPECT_TRUE(sleeper.get());
  EXPECT_TRUE(stop.closed());
  EXPECT_EQ(hooks, 1);
  stop.onClose([&] { ++hooks; });  // already closed: runs at once
  EXPECT_EQ(hooks, 2);
}

TEST(StopSignal, QueueGoneBeforeCloseLeavesNoHook) {
  StopSignal stop;
  { BoundedQueue<int> queue(1, stop); }
  stop.close();  // would touch the destroyed queue if its hook stayed
  EXPECT_TRUE(stop.closed());
}

}  // namespace
}  // namespace velkoran::base
