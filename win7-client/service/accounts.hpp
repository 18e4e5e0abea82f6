// Account stores: which directory holds the records of which account.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "security/core/record.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::service {

inline constexpr std::string_view kLegacyKey = "legacy";
inline constexpr std::string_view kCorruptChoice = "Повреждён выбор аккаунта";
inline constexpr std::string_view kBadArchiveId = "Неверный ID журнала отправки";

// Which store is active: "legacy" or an account key.
struct ActiveAccount {
  std::string key;
  static constexpr auto fields() { return json::fields(json::field("key", &ActiveAccount::key)); }
};

// Who owns the legacy store (the profile directory itself).
struct AccountOwner {
  std::string username;
  static constexpr auto fields() {
    return json::fields(json::field("username", &AccountOwner::username));
  }
};

// SHA-256 of the trimmed, lower-cased user name, as 64 hex digits.
std::string accountKey(std::string_view userName);

// The store named by the content of active-account.dpapi.
Result<std::filesystem::path> storeFromChoice(const std::filesystem::path& profileDir,
                                              const json::Value& choice);

}  // namespace velkoran::service

namespace velkoran::service {

inline constexpr std::string_view kNoUserDirectory = "Не найден каталог пользователя Windows";

// Below LOCALAPPDATA: the profile directory and the installation directory.
// Both fail with kNoUserDirectory when LOCALAPPDATA is missing or empty.
Result<std::filesystem::path> profileRoot();
Result<std::filesystem::path> installedDir();

// The active store as chosen by the profile's active-account.dpapi.
Result<std::filesystem::path> activeAccountRoot(const std::filesystem::path& profileDir);

// Binds the client to the records of the store directory.
void bindAccountStore(service::Client& client, const std::filesystem::path& store);

inline constexpr std::string_view kFinishSignOutFirst = "Сначала завершите выход";

// Makes the store of the account named `userName` active before its sign-in.
// `adoptStore` runs last, still under every lock: the caller points the
// process at the new store and empties what it shows of the old account.
Status selectAccountStore(service::Client& client, std::mutex& actionGuard,
                          const std::filesystem::path& profileDir, std::string_view userName,
                          const std::function<void(const std::filesystem::path&)>& adoptStore);

}  // namespace velkoran::service
