#include <windows.h>

#include <memory>
#include <regex>
#include <string>

#include "win7-client/base/text.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::service {
namespace {

Result<std::filesystem::path> localAppData() {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    // On success the result excludes the terminating null; when the buffer is too small it is the
    // required size including it. A 300-character value thus returns 301 for the first
    // 260-character buffer, and 300 on the second pass.
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) return fail(std::string(kNoUserDirectory));
    if (n < value.size()) {
      value.resize(n);
      return std::filesystem::path(value);
    }
    value.resize(n);
  }
}

// The records of one store directory.
class StoreFiles final : public AccountStore {
 public:
  explicit StoreFiles(std::filesystem::path store) : store_(std::move(store)) {}

  bool keepsIdentity() const override { return true; }
  Status saveSession(const Session& session) override {
    return storage::saveRecord(store_ / storage::kSession, session);
  }
  Status saveIdentity(const IdentityState& identity) override {
    return storage::saveRecord(store_ / storage::kIdentity, identity);
  }
  Status savePending(const Pending* pending) override {
    if (!pending) return storage::savePrivateText(store_ / storage::kPending, "null");
    return storage::saveRecord(store_ / storage::kPending, *pending);
  }
  Status archivePending(const Session& session, const Pending& pending) override {
    // The id becomes a file name: nothing but an identifier may pass.
    static const std::regex kIdentifier("^[A-Za-z0-9_-]{1,100}$");
    if (!std::regex_match(pending.id, kIdentifier)) return fail(std::string(kBadArchiveId));
    SuspendedDelivery entry;
    entry.sessionDevice = session.deviceId;
    entry.username = session.username;
    entry.pending = pending;
    entry.outcome = kOutcomeUnknownNoReplay;
    return storage::saveRecord(store_ / storage::kSuspendedDeliveryDir / (pending.id + ".dpapi"),
                               entry);
  }

 private:
  const std::filesystem::path store_;
};

}  // namespace

Result<std::filesystem::path> profileRoot() {
  auto base = localAppData();
  if (!base) return base;
  return *base / storage::kProfileDirName;
}

Result<std::filesystem::path> installedDir() {
  auto base = localAppData();
  if (!base) return base;
  return *base / storage::kProgramsDir / storage::kInstallDirName;
}

Result<std::filesystem::path> activeAccountRoot(const std::filesystem::path& profileDir) {
  auto choice = storage::loadPrivate(profileDir / storage::kActiveAccount);
  if (!choice) {
    // With no choice saved, the legacy store is active. Other load errors are passed on, so an
    // unreadable choice does not silently open the legacy store.
    if (choice.error().kind == ErrorKind::kNotFound) return profileDir;
    return std::unexpected(choice.error());
  }
  return storeFromChoice(profileDir, *choice);
}

void bindAccountStore(service::Client& client, const std::filesystem::path& store) {
  client.bindStore(std::make_unique<StoreFiles>(store));
}

Status selectAccountStore(service::Client& client, std::mutex& actionGuard,
                          const std::filesystem::path& profileDir, std::string_view userName,
                          const std::function<void(const std::filesystem::path&)>& adoptStore) {
  // Locks are taken in the order actionGuard, actionMu, identityMu and held until return.
  // adoptStore runs under them, so it must not lock actionGuard again.
  std::lock_guard guard(actionGuard);
  std::lock_guard action(client.actionMu);
  std::lock_guard identityLock(client.identityMu);
  if (!client.session().token.empty() || client.pendingCopy())
    return fail(std::string(kFinishSignOutFirst));

  const std::string key = accountKey(userName);
  service::Session legacySession;
  if (!storage::loadRecord(profileDir / storage::kSession, legacySession))
    legacySession = {};
  AccountOwner owner;
  if (!storage::loadRecord(profileDir / storage::kAccountOwner, owner)) owner = {};
  // An unowned legacy store goes to the user of its saved session. If that is "Alice", signing in
  // as " alice " uses the profile directory, while "bob" gets a directory under his key.
  if (owner.username.empty() && !legacySession.username.empty()) {
    owner.username = legacySession.username;
    if (auto ok = storage::saveRecord(profileDir / storage::kAccountOwner, owner); !ok) return ok;
  }
  const bool legacyOwner =
      !owner.username.empty() && base::equalFold(owner.username, base::trimSpace(userName));
  const std::filesystem::path store =
      legacyOwner ? profileDir : profileDir / storage::kAccountsDir / key;

  // Both records are read before anything is switched: a damaged one returns here with the old
  // choice and bindings intact. A missing one just means an empty identity or no pending delivery.
  IdentityState identity;
  if (auto ok = storage::loadRecord(store / storage::kIdentity, identity);
      !ok && ok.error().kind != ErrorKind::kNotFound)
    return ok;
  std::optional<service::Pending> pending;
  if (auto ok = storage::loadRecord(store / storage::kPending, pending);
      !ok && ok.error().kind != ErrorKind::kNotFound)
    return ok;
  const ActiveAccount choice{legacyOwner ? std::string(kLegacyKey) : key};
  // Last step that can return an error. It precedes the rebinding, so a failed save leaves the
  // client writing to its old store.
  if (auto ok = storage::saveRecord(profileDir / storage::kActiveAccount, choice); !ok) return ok;

  bindAccountStore(client, store);
  client.identity() = std::move(identity);
  service::Session session;
  // A session that cannot be loaded does not stop the switch; the account starts with an empty
  // one.
  if (!storage::loadRecord(store / storage::kSession, session)) session = {};
  client.replaceAccount(std::move(session), std::move(pending));
  adoptStore(store);
  return {};
}

}  // namespace velkoran::service
