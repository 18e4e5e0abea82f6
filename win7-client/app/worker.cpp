#include "win7-client/app/worker.hpp"

#include "win7-client/identity/pairing.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/relay/node.hpp"

namespace velkoran::app {

WorkerOperations clientOperations(service::Client& client) {
  WorkerOperations ops;
  ops.refresh = [&client] { return identity::refresh(client); };
  ops.pairingInProgress = [&client] {
    std::lock_guard lock(client.identityMu);
    return client.identity().pairing.is_object();
  };
  ops.completePairing = [&client] { return identity::connectOwner(client, ""); };
  ops.pulse = [&client](const std::string& id) { return relay::pulse(client, id); };
  ops.conversations = [&client]() -> Result<std::vector<json::Value>> {
    json::Value answer;
    if (auto ok = client.call("api/conversations", std::nullopt, service::readInto(answer)); !ok)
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
  };
  return ops;
}

Worker::Worker(service::Client& client, WorkerOperations operations,
               std::function<bool(window::UiEvent)> send, std::string pulseId)
    : client_(client),
      operations_(std::move(operations)),
      send_(std::move(send)),
      pulseId_(std::move(pulseId)) {}

void Worker::round() {
  const service::Session session = client_.session();
  if (session.token.empty()) return;
  auto view = operations_.refresh();

  if (operations_.pairingInProgress()) {
    if (operations_.completePairing()) {
      window::UiEvent connected;
      connected.device = session.deviceId;
      connected.kind = "pair-connected";
      send_(std::move(connected));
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

  window::UiEvent event;
  event.device = session.deviceId;
  if (!view) {
    event.kind = "refresh-error";
    event.err = view.error();
    send_(std::move(event));
    return;
  }
  event.kind = "view";
  event.account = std::move(*view);
  send_(std::move(event));
  if (auto chats = operations_.conversations()) {
    window::UiEvent list;
    list.device = session.deviceId;
    list.kind = "chats";
    list.chats = std::move(*chats);
    send_(std::move(list));
  }
  if (!nodeLoopStarted_ && operations_.startNodeLoop) {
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
    if (now >= nextTick) {
      // Ticks missed during a long round are not made up: one waits at most.
      const auto periods = (now - start) / kWorkerPeriod;
      nextTick = start + (periods + 1) * kWorkerPeriod;
      if (stop.closed()) return;
      continue;
    }
    if (stop.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now))) return;
    nextTick += kWorkerPeriod;
  }
}

}  // namespace velkoran::app
