// Test support: a relay connection played by the test. Messages the test
// queues are read in order; once they run out the peer has gone, unless the
// test keeps the connection open. Writes are recorded with their deadlines,
// and one of them may be made slow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/core/json_text.hpp"
#include "win7-client/net/websocket.hpp"

namespace velkoran::net {

class FakeRelay {
 public:
  using Clock = std::chrono::steady_clock;
  struct Write {
    std::string text;
    Clock::time_point start, end, deadline;
    bool ok = true;
  };

  void queue(std::string message) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(message));
    cv_.notify_all();
  }
  void queue(const json::Value& frame) { queue(frame.dump()); }
  // Reads then wait for more messages instead of failing when none are left.
  void stayOpen() { std::lock_guard lock(mu_); open_ = true; }

  std::vector<json::Value> written() {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& text : written_) out.push_back(json::Value::parse(text));
    return out;
  }
  std::vector<std::string> writtenText() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The next write whose text holds `marker` takes `delay`, unless its
  // deadline or a close comes first, which fails it.
  void slowWrite(std::string marker, Clock::duration delay) {
    std::lock_guard lock(mu_);
    slowMarker_ = std::move(marker);
    slowDelay_ = delay;
  }
  std::vector<Write> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits until `done` holds for the frames written so far.
  template <class Predicate>
  bool waitWritten(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::vector<json::Value> frames;
      for (const auto& text : written_) frames.push_back(json::Value::parse(text));
      return done(frames);
    });
  }

  Result<std::string> read(net::Deadline deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || !incoming_.empty() || !open_; });
    if (closed_) return fail("connection closed");
    if (incoming_.empty()) return fail(open_ ? "read deadline" : "peer went away");
    std::string next = std::move(incoming_.front());
    incoming_.pop_front();
    return next;
  }
  Status write(std::string_view text, net::Deadline deadline) {
    std::unique_lock lock(mu_);
    Write w{std::string(text), Clock::now(), {}, deadline};
    if (!slowMarker_.empty() && text.find(slowMarker_) != std::string_view::npos) {
      slowMarker_.clear();
      const auto due = w.start + slowDelay_;
      cv_.wait_until(lock, std::min(due, deadline), [&] { return closed_; });
      w.ok = !closed_ && due <= deadline;
    }
    if (closed_) w.ok = false;
    w.end = Clock::now();
    writes_.push_back(w);
    if (!w.ok) return fail(closed_ ? "connection closed" : "write deadline");
    written_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> incoming_;
  std::vector<std::string> written_;
  std::vector<Write> writes_;
  std::string slowMarker_;
  Clock::duration slowDelay_{};
  bool open_ = false;
  bool closed_ = false;
};

class FakeDialer : public net::WebSocketDialer {
 public:
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  bool refuse = false;
  std::vector<std::string> urls;
  std::vector<std::size_t> limits;

  Result<std::unique_ptr<net::WebSocket>> dial(std::string_view url, std::size_t limit,
                                                     net::Deadline) override {
    urls.emplace_back(url);
    limits.push_back(limit);
    if (refuse) return fail("upgrade refused");
    return std::make_unique<Connection>(relay);
  }

 private:
  class Connection : public net::WebSocket {
   public:
    explicit Connection(std::shared_ptr<FakeRelay> relay) : relay_(std::move(relay)) {}
    ~Connection() override { relay_->close(); }
    Result<std::string> read(net::Deadline deadline) override { return relay_->read(deadline); }
    Status write(std::string_view text, net::Deadline deadline) override {
      return relay_->write(text, deadline);
    }
    void close() override { relay_->close(); }

   private:
    std::shared_ptr<FakeRelay> relay_;
  };
};

}  // namespace velkoran::net
