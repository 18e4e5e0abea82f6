// The one long-lived background task: every two seconds it refreshes the
// account view, completes an owner pairing in progress, sends the liveness
// pulse and reads the conversation list, reporting to the window as events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "security/core/json_text.hpp"
#include "win7-client/base/channel.hpp"
#include "win7-client/identity/account_view.hpp"
#include "win7-client/service/client.hpp"
#include "win7-client/window/events.hpp"

namespace velkoran::app {

inline constexpr std::chrono::milliseconds kWorkerPeriod{2000};
inline constexpr std::int64_t kPulseIntervalSeconds = 10;

// The service operations a round uses; tests put a fake in their place.
class WorkerOperations {
 public:
  virtual ~WorkerOperations() = default;
  virtual Result<identity::AccountView> refresh() = 0;
  virtual bool pairingInProgress() = 0;
  virtual Status completePairing() = 0;
  virtual Status pulse(const std::string& instanceId) = 0;
  virtual Result<std::vector<json::Value>> conversations() = 0;
  // Starts the relay node loop; the worker calls it once, after the first
  // successful refresh.
  virtual void startNodeLoop() = 0;
};

// The operations of the real client; the node loop is left to the program.
class ClientOperations : public WorkerOperations {
 public:
  explicit ClientOperations(service::Client& client) : client_(client) {}
  Result<identity::AccountView> refresh() override;
  bool pairingInProgress() override;
  Status completePairing() override;
  Status pulse(const std::string& instanceId) override;
  Result<std::vector<json::Value>> conversations() override;

 private:
  service::Client& client_;  // we don't own it
};

class Worker {
 public:
  // `send` puts an event on the window's queue; it returns false once the
  // stop signal won, and the round then goes on without it.
  Worker(service::Client& client, WorkerOperations& operations,
         std::function<bool(window::UiEvent)> send, std::string pulseId);

  void round();
  // Rounds at once and then on every tick, until the stop signal closes.
  void run(const base::StopSignal& stop);

 private:
  service::Client& client_;       // we don't own it
  WorkerOperations& operations_;  // nor this
  std::function<bool(window::UiEvent)> send_;
  const std::string pulseId_;
  std::optional<std::int64_t> lastPulse_;
  bool nodeLoopStarted_ = false;
};

}  // namespace velkoran::app
