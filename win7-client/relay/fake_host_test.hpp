// Test support: a node's host whose operations the tests script, and a node
// built together with its own host, as a process builds it.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/relay/host.hpp"
#include "win7-client/relay/node.hpp"

namespace velkoran::relay {

// An action the test has not scripted is one this build lacks (both journal
// operations make the journal). Unscripted, the report is an empty table, it
// is kept without persistence and the authority reads unchanged.
class FakeHost : public Host {
 public:
  std::function<json::Value()> onStatus;
  std::function<Status(const std::string& commandId, const json::Value& report)> onSaveResult;
  std::function<Result<json::Value>(const std::string& actionId)> onLoadAction;
  std::function<Status(const std::string& actionId, const json::Value& record)> onSaveAction;
  std::function<Status(const std::string& address)> onOpenYouTube;
  std::function<Status(const std::string& action, const std::string& value)> onExecuteDesktop;
  std::function<Result<json::Value>(const std::string& action, const std::string& arguments,
                                    const std::string& actionId)>
      onExecuteFile;
  std::function<Status(const std::string& action, const std::string& arguments)> onAdmitFile;
  std::function<Status()> onRefreshAuthority;
  std::mutex guard;  // the process-wide action lock

  bool offers(Operation operation) const override {
    switch (operation) {
      case Operation::kJournal:
        return onLoadAction && onSaveAction;
      case Operation::kYouTube:
        return static_cast<bool>(onOpenYouTube);
      case Operation::kDesktop:
        return static_cast<bool>(onExecuteDesktop);
      case Operation::kFiles:
        return static_cast<bool>(onExecuteFile);
    }
    return false;
  }
  json::Value status() override { return onStatus ? onStatus() : json::Value::object(); }
  Status saveResult(const std::string& commandId, const json::Value& report) override {
    return onSaveResult ? onSaveResult(commandId, report) : Status{};
  }
  Result<json::Value> loadAction(const std::string& actionId) override {
    return onLoadAction(actionId);
  }
  Status saveAction(const std::string& actionId, const json::Value& record) override {
    return onSaveAction(actionId, record);
  }
  Status openYouTube(const std::string& address) override { return onOpenYouTube(address); }
  Status executeDesktop(const std::string& action, const std::string& value) override {
    return onExecuteDesktop(action, value);
  }
  Result<json::Value> executeFile(const std::string& action, const std::string& arguments,
                                  const std::string& actionId) override {
    return onExecuteFile(action, arguments, actionId);
  }
  Status admitFile(const std::string& action, const std::string& arguments) override {
    return onAdmitFile ? onAdmitFile(action, arguments) : Status{};
  }
  Status refreshAuthority() override {
    return onRefreshAuthority ? onRefreshAuthority() : Status{};
  }
  std::mutex& actionGuard() override { return guard; }
};

// Whether another thread holds `lock` now (asked from a thread of its own:
// the caller may be the holder).
inline bool heldElsewhere(std::mutex& lock) {
  return std::async(std::launch::async,
                    [&lock] {
                      if (!lock.try_lock()) return true;
                      lock.unlock();
                      return false;
                    })
      .get();
}

// The host first: the node refers to it.
struct FakeNode final : FakeHost, Node {
  FakeNode(service::Client& client, net::WebSocketDialer& dialer)
      : Node(client, static_cast<FakeHost&>(*this), dialer) {}
};

}  // namespace velkoran::relay
