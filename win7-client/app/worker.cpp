#include "win7-client/app/worker.hpp"

#include "win7-client/identity/pairing.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/relay/node.hpp"

namespace velkoran::app {

Result<identity::AccountView> ClientOperations::refresh() {
  return identity::refresh(client_);
}

bool ClientOperations::pairingInProgress() {
  std::lock_guard lock(client_.identityMu);
  return client_.identity().pairing.is_object();
}

Status ClientOperations::completePairing() {
  return identity::connectOwner(client_, "");
}

Status ClientOperations::pulse(const std::string& instanceId) {
  return relay::pulse(client_, instanceId);
}

Result<std::vector<json::Value>> ClientOperations::conversations() {
  json::Value answer;
  if (auto ok = client_.call("api/conversations", std::nullopt, service::readInto(answer)); !ok)
    return std::unexpected(ok.error());
  const auto items = answer.is_object() ? answer.find("items") : answer.end();
  if (items == answer.end() || !items->is_array())
    return fail(std::string(service::message::kBadResponse));
  std::vector<json::Value> chats;
  for (const auto& item : *items) {
    if (!item.is_object()) return fail(std::string(service::message::kBadResponse));
    chats.push_back(item);
  }
  return chats;
}

Worker::Worker(service::Client& client, WorkerOperations& operations,
               std::function<bool(window::UiEvent)> send, std::string pulseId)
    : client_(client),
      operations_(operations),
      send_(std::move(send)),
      pulseId_(std::move(pulseId)) {}

void Worker::round() {
  const service::Session session = client_.session();
  if (session.token.empty()) return;
  auto view = operations_.refresh();

  if (operations_.pairingInProgress()) {
    if (operations_.completePairing()) {
      send_({session.deviceId, window::OwnerConnected{}});
    }
  }

  if (client_.trusted()) {
    const std::int64_t now = client_.platform.now();
    if (!lastPulse_ || now - *lastPulse_ > kPulseIntervalSeconds) {
      // The interval counts from the attempt: a failed pulse waits as long.
      (void)operations_.pulse(pulseId_);
      lastPulse_ = now;
    }
  }

  if (!view) {
    send_({session.deviceId, window::RefreshFailed{view.error()}});
    return;
  }
  send_({session.deviceId, window::ViewArrived{std::move(*view)}});
  if (auto chats = operations_.conversations())
    send_({session.deviceId, window::ChatsArrived{std::move(*chats)}});
  if (!nodeLoopStarted_) {
    operations_.startNodeLoop();
    nodeLoopStarted_ = true;
  }
}

void Worker::run(const base::StopSignal& stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto nextTick = start + kWorkerPeriod;
  for (;;) {
    round();
    const auto now = Clock::now();
    // Example with 2 s ticks: a round ending at 5 s gives periods = 2 and nextTick = 6 s; the next
    // round starts at once.
    if (now >= nextTick) {
      // Ticks missed during a long round are not made up: one waits at most.
      const auto periods = (now - start) / kWorkerPeriod;
      nextTick = start + (periods + 1) * kWorkerPeriod;
      // This path skips the wait below, so the stop signal has to be checked here.
      if (stop.closed()) return;
      continue;
    }
    if (stop.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now))) return;
    nextTick += kWorkerPeriod;
  }
}

}  // namespace velkoran::app
