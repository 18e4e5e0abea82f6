/*
 * Works out where a user's client data lives and ties a client's save callbacks to one account
 * store. The paths start from LOCALAPPDATA, and a failure to read it is passed up to the caller.
 * The store chosen under the profile directory is then given to the binding step, whose callbacks
 * write session, identity, pending and archived records beneath it.
 */
#include <windows.h>

#include <regex>
#include <string>

#include "win7-client/accounts.hpp"
#include "win7-client/profile_layout.hpp"
#include "win7-client/records.hpp"
#include "win7-client/startup.hpp"

namespace velkoran::accounts {
namespace {

Result<std::filesystem::path> localAppData() {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) return fail(std::string(startup::message::kNoUserDirectory));
    // On success the count excludes the terminator; when the buffer is too small it includes it. A
    // 300-character value first returns 301, so the buffer grows to 301 and the next pass returns
    // 300.
    if (n < value.size()) {
      value.resize(n);
      return std::filesystem::path(value);
    }
    value.resize(n);
  }
}

}  // namespace

Result<std::filesystem::path> profileRoot() {
  auto base = localAppData();
  if (!base) return base;
  return *base / profile::kProfileDirName;
}

Result<std::filesystem::path> installedDir() {
  auto base = localAppData();
  if (!base) return base;
  return *base / profile::kProgramsDir / profile::kInstallDirName;
}

Result<std::filesystem::path> activeAccountRoot(const std::filesystem::path& profileDir) {
  auto choice = records::loadPrivate(profileDir / profile::kActiveAccount);
  if (!choice) {
    // Only a missing choice falls back to the profile directory itself; other read errors are
    // returned, so an unreadable choice never silently selects a different store.
    if (choice.error().kind == ErrorKind::kNotFound) return profileDir;
    return std::unexpected(choice.error());
  }
  return storeFromChoice(profileDir, *choice);
}

void bindAccountStore(core::Client& client, const std::filesystem::path& store) {
  // Each callback holds its own copy of the path, so switching stores means binding again.
  client.SaveSession = [store](const core::Session& session) {
    return records::saveRecord(store / profile::kSession, session);
  };
  client.SaveIdentity = [store](const identity::IdentityState& identity) {
    return records::saveRecord(store / profile::kIdentity, identity);
  };
  client.SavePending = [store](const core::Pending* pending) -> Status {
    // No pending item is recorded as the text "null"; the file is not deleted.
    if (!pending) return records::savePrivateText(store / profile::kPending, "null");
    return records::saveRecord(store / profile::kPending, *pending);
  };
  client.ArchivePending = [store](const core::Session& session,
                                  const core::Pending& pending) -> Status {
    // The id becomes a file name: nothing but an identifier may pass.
    static const std::regex kIdentifier("^[A-Za-z0-9_-]{1,100}$");
    // The whole id must match, so "../x" is refused before a path is built.
    if (!std::regex_match(pending.id, kIdentifier)) return fail(std::string(kBadArchiveId));
    core::SuspendedDelivery entry;
    entry.sessionDevice = session.deviceId;
    entry.username = session.username;
    entry.pending = pending;
    entry.outcome = core::kOutcomeUnknownNoReplay;
    return records::saveRecord(
        store / profile::kSuspendedDeliveryDir / (pending.id + ".dpapi"), entry);
  };
}

}  // namespace velkoran::accounts
