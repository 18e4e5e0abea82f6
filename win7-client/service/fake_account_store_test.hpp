// Test support: an account store and an identity upkeep whose answers the
// tests script, bound into a client.
#pragma once

#include <functional>
#include <memory>

#include "security/core/error.hpp"
#include "win7-client/service/account_store.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::service {

// An operation left unscripted answers as NoStore does; the identity counts
// as kept while its save is scripted.
class FakeStore final : public AccountStore {
 public:
  std::function<Status(const Session&)> onSaveSession;
  std::function<Status(const IdentityState&)> onSaveIdentity;
  std::function<Status(const Pending*)> onSavePending;
  std::function<Status(const Session&, const Pending&)> onArchivePending;

  bool keepsIdentity() const override { return static_cast<bool>(onSaveIdentity); }
  Status saveSession(const Session& session) override {
    return onSaveSession ? onSaveSession(session) : none_.saveSession(session);
  }
  Status saveIdentity(const IdentityState& identity) override {
    return onSaveIdentity ? onSaveIdentity(identity) : none_.saveIdentity(identity);
  }
  Status savePending(const Pending* pending) override {
    return onSavePending ? onSavePending(pending) : none_.savePending(pending);
  }
  Status archivePending(const Session& session, const Pending& pending) override {
    return onArchivePending ? onArchivePending(session, pending)
                            : none_.archivePending(session, pending);
  }

 private:
  NoStore none_;
};

// Unscripted, an operation has nothing to do.
class FakeUpkeep final : public IdentityUpkeep {
 public:
  std::function<Status()> onEnsureRemembered;
  std::function<Status()> onRefreshGrants;

  Status ensureRemembered() override {
    return onEnsureRemembered ? onEnsureRemembered() : Status{};
  }
  Status refreshGrants() override { return onRefreshGrants ? onRefreshGrants() : Status{}; }
};

// The client's store from now on; it lives as long as the client keeps it.
inline FakeStore& bindFakeStore(Client& client) {
  auto store = std::make_unique<FakeStore>();
  FakeStore& kept = *store;
  client.bindStore(std::move(store));
  return kept;
}

inline FakeUpkeep& setFakeUpkeep(Client& client) {
  auto upkeep = std::make_unique<FakeUpkeep>();
  FakeUpkeep& kept = *upkeep;
  client.setUpkeep(std::move(upkeep));
  return kept;
}

}  // namespace velkoran::service
