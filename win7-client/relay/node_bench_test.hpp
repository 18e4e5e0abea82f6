// Test support: a client on a pinned clock and the relay nodes built over it,
// all reading and writing one fake journal that outlives them, as a journal
// on disk outlives a process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/core/json_text.hpp"
#include "win7-client/net/fake_websocket_test.hpp"
#include "win7-client/relay/fake_host_test.hpp"
#include "win7-client/relay/fake_journal_test.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::relay {

struct NodeBench {
  explicit NodeBench(std::int64_t now) : client_(service::scriptedClient(http_, now)) {}

  // A node as a new process would build it, with only the journal wired; the
  // caller adds the operations it exercises.
  std::unique_ptr<FakeNode> journaledNode() {
    auto node = std::make_unique<FakeNode>(*client_, dialer_);
    node->onLoadAction = [this](const std::string& id) { return journal_.load(id); };
    node->onSaveAction = [this](const std::string& id, const json::Value& r) {
      return journal_.save(id, r);
    };
    return node;
  }

  service::ScriptedExchange* http_ = nullptr;  // declared before client_, which sets it
  std::unique_ptr<service::Client> client_;
  net::FakeDialer dialer_;
  std::unique_ptr<FakeNode> node_;
  FakeJournal journal_;
};

}  // namespace velkoran::relay
