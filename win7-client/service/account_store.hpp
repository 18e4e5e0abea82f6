// What the client keeps of an account (the store directory's files on
// Windows, accounts_windows.cpp) and the upkeep of its device identity (the
// remembered sign-in and the owner grants, which live above this folder, in
// identity/). A client given neither, the update monitor's, keeps nothing
// and has no identity to keep up.
#pragma once

#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/service/client_records.hpp"
#include "win7-client/service/identity_state.hpp"

namespace velkoran::service {

namespace message {
inline constexpr std::string_view kNoKeyStore = "Защищённое хранилище ключей не подключено";
inline constexpr std::string_view kCannotProtectJournal =
    "Не удалось защитить журнал незавершённой отправки";
}  // namespace message

// The records of the account store the client is bound to.
class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Whether the device identity is kept: only then is a sign-in remembered,
  // a device key made and a task sent with its security block.
  virtual bool keepsIdentity() const = 0;
  virtual Status saveSession(const Session& session) = 0;
  virtual Status saveIdentity(const IdentityState& identity) = 0;
  // Null: no submission is pending.
  virtual Status savePending(const Pending* pending) = 0;
  // The suspended delivery of a pending submission at sign-out.
  virtual Status archivePending(const Session& session, const Pending& pending) = 0;
};

// No store: the session and the pending submission live in memory only; an
// identity or a suspended delivery, which must not be lost, is refused.
class NoStore final : public AccountStore {
 public:
  bool keepsIdentity() const override { return false; }
  Status saveSession(const Session&) override { return {}; }
  Status saveIdentity(const IdentityState&) override {
    return fail(std::string(message::kNoKeyStore));
  }
  Status savePending(const Pending*) override { return {}; }
  Status archivePending(const Session&, const Pending&) override {
    return fail(std::string(message::kCannotProtectJournal));
  }
};

// Keeping the device identity current.
class IdentityUpkeep {
 public:
  virtual ~IdentityUpkeep() = default;

  // Before every call: finishes, binds or renews the remembered sign-in.
  virtual Status ensureRemembered() = 0;
  // After a trusted refresh of the account view: renews the adopted owner grants.
  virtual Status refreshGrants() = 0;
};

// No identity to keep up: nothing to do.
class NoUpkeep final : public IdentityUpkeep {
 public:
  Status ensureRemembered() override { return {}; }
  Status refreshGrants() override { return {}; }
};

}  // namespace velkoran::service
