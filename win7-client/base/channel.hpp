// The stop signal and the bounded queue that carry background results to the
// window thread. The stop signal is never written, only closed once; every
// wait in the program also ends when it closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velkoran::base {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Idempotent; wakes every waiter and runs the close hooks once.
  void close();
  bool closed() const;

  // Sleeps for `d` or until closed; true when closed.
  bool waitFor(std::chrono::milliseconds d) const;

  // `hook` runs when the signal closes (at once if it already has). The id
  // lets its owner remove it before the owner goes away.
  int onClose(std::function<void()> hook);
  void removeHook(int id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  int nextHook_ = 0;
  std::vector<std::pair<int, std::function<void()>>> hooks_;
};

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t capacity, StopSignal& stop) : capacity_(capacity), stop_(stop) {
    hook_ = stop_.onClose([this] {
      std::lock_guard lock(mu_);
      stopped_ = true;
      roomOrStop_.notify_all();
    });
  }
  ~BoundedQueue() { stop_.removeHook(hook_); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room or for the stop signal; false when the value was dropped
  // because the signal closed first.
  bool send(T value) {
    std::unique_lock lock(mu_);
    roomOrStop_.wait(lock, [&] { return stopped_ || items_.size() < capacity_; });
    if (stopped_) return false;
    items_.push_back(std::move(value));
    return true;
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    roomOrStop_.notify_one();
    return value;
  }

 private:
  const std::size_t capacity_;
  StopSignal& stop_;  // we don't own it
  int hook_ = 0;
  std::mutex mu_;
  std::condition_variable roomOrStop_;
  std::deque<T> items_;
  bool stopped_ = false;
};

}  // namespace velkoran::base
