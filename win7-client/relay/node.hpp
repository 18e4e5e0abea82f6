// The client's presence at the service: the liveness pulse and the relay
// session, over which the network's main device reaches this PC.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/base/channel.hpp"
#include "win7-client/net/websocket.hpp"
#include "win7-client/relay/host.hpp"
#include "win7-client/service/client.hpp"
#include "win7-client/storage/action_journal.hpp"

namespace velkoran::relay {

namespace message {
inline constexpr std::string_view kInvalidInstance = "invalid runtime instance";
inline constexpr std::string_view kUnsupportedRuntime = "unsupported control runtime";
inline constexpr std::string_view kSecureRelayRequired = "secure relay required";
inline constexpr std::string_view kNotTrusted = "not trusted";
inline constexpr std::string_view kConnectionUnavailable = "node_connection_unavailable";
inline constexpr std::string_view kNotAccepted = "node_not_accepted";
inline constexpr std::string_view kSessionChanged = "session_changed";
}  // namespace message

// Every frame and report names the build that sent it.
inline const std::string_view& kAppVersion = settings::kClientId;
inline constexpr std::string_view kProjectId = "win7-native-v1";
inline constexpr std::size_t kMaxRelayMessage = 350'000;

// The relay session's clocks; tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds dial{12'000};  // connect, TLS and upgrade together
  std::chrono::milliseconds read{65'000};  // after connecting and after every frame
  std::chrono::milliseconds write{10'000};
  std::chrono::milliseconds keepAlive{15'000};
};

inline constexpr std::chrono::milliseconds kNodePause{5'000};

// Status reports by "device:command", so that a repeated request gets the same
// answer. Only the newest kKeptReports stay: a client signed in for weeks
// answers a status request every few seconds, and a report changes nothing, so
// an id asked again after that many others simply gets a fresh one.
inline constexpr std::size_t kKeptReports = 64;

class KeptReports {
 public:
  const json::Value* find(const std::string& key) const;
  void keep(const std::string& key, json::Value report);
  std::size_t size() const { return reports_.size(); }

 private:
  std::map<std::string, json::Value> reports_;
  std::deque<std::string> order_;  // oldest first
};

// Tells the service this client runs. This client never executes tasks for
// the network, so a service that offers it execution is refused.
Status pulse(service::Client& client, std::string_view instanceId);

// The relay's address: the service base with "bridge" appended, over wss (or
// ws to a loopback host).
Result<std::string> wsURL(const service::Client& client);

// What one application run needs to serve relay sessions: the client and
// the host of the local actions.
struct Node {
  Node(service::Client& client, Host& host, net::WebSocketDialer& dialer)
      : Client(client), host(host), dialer(dialer) {}

  service::Client& Client;
  Host& host;           // not owned
  std::mutex mu;        // action execution and the status cache
  KeptReports results;  // status reports

  net::WebSocketDialer& dialer;  // not owned
  RelayTimings timings;

  // One relay session from connect to disconnect; the error says why it ended.
  velkoran::Status serveOnce(base::StopSignal& stop);
};

// Held for the whole of one action: the process-wide action lock, then the
// node's own, so that actions never overlap.
class ActionLock {
 public:
  explicit ActionLock(Node& node) : guard_(node.host.actionGuard()), node_(node.mu) {}

 private:
  std::lock_guard<std::mutex> guard_;
  std::lock_guard<std::mutex> node_;  // after guard_: released first
};

// The host's action journal under one kind of command's codes.
class NodeJournal {
 public:
  NodeJournal(Host& host, storage::JournalCodes codes);
  const storage::ActionJournal* operator->() const { return &journal_; }

 private:
  storage::LoadActionRecord load_;
  storage::SaveActionRecord save_;
  storage::ActionJournal journal_;  // after load_ and save_, which it refers to
};

// Sessions one after another, `pause` apart, until the stop signal closes.
void runNodeLoop(Node& node, base::StopSignal& stop, std::chrono::milliseconds pause = kNodePause);

// The job_state frame reporting an action record's outcome.
json::Value actionResultFrame(const std::string& jobId, const json::Value& record);

}  // namespace velkoran::relay
