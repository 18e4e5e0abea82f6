// The device key and the remembered sign-in: the service states a context,
// the device signs it, and the session comes back sealed under a one-time
// key that only this device holds. Every phase is written to the identity
// record before the next request, so an interrupted sign-in resumes where it
// stopped and a proof is signed once per request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::identity {

namespace message {
inline constexpr std::string_view kNoKeyStore = service::message::kNoKeyStore;
inline constexpr std::string_view kDamagedKey =
    "Ключ устройства повреждён. Не создаём новую привязку";
inline constexpr std::string_view kContextMismatch = "Не совпала защищённая привязка входа";
inline constexpr std::string_view kDeviceChanged = "Сервер попытался изменить номер устройства";
inline constexpr std::string_view kBadNetworkOrDevice = "Некорректная сеть или устройство";
inline constexpr std::string_view kOtherAccount =
    "Этот профиль закреплён за другим аккаунтом. Используйте отдельный профиль Windows";
inline constexpr std::string_view kResultMismatch = "Не совпал результат входа";
inline constexpr std::string_view kDamagedResult = "Повреждён зашифрованный результат";
inline constexpr std::string_view kResultNotConfirmed = "Не подтверждён результат входа";
inline constexpr std::string_view kIdentityChanged = "Изменилась идентичность входа";
inline constexpr std::string_view kRepeatLogin = "Повторите вход с паролем; ключ устройства сохранён";
inline constexpr std::string_view kBeginExpired = "Начальный запрос истёк. Повторите подключение";
inline constexpr std::string_view kConfirmDeviceFirst = "Сначала подтвердите устройство владельцем";
inline constexpr std::string_view kBridgeMismatch = "Не подтверждено защищённое соединение";
}  // namespace message

inline constexpr std::string_view kRefreshDeviceName = "Мой компьютер Windows7";
inline constexpr std::string_view kRequestIdPrefix = "win7-remember-";
// A remembered session is renewed this many seconds before its token ends.
inline constexpr std::int64_t kRenewAhead = 90;
// The longest lifetime of a context the device agrees to sign.
inline constexpr std::int64_t kMaxContextLifetime = 60;

// The caller holds identityMu for the next three.
// The 64-byte private key (seed, public key); makes and saves the seed on
// first use and never replaces a damaged one.
Result<std::string> identityKey(service::Client& client);
// Standard base64 of the 32-byte public key.
Result<std::string> publicIdentity(service::Client& client);
// n random bytes as unpadded URL-safe base64.
std::string rawRandom(service::Client& client, std::size_t n);

// The remembered sign-in steps; the caller holds identityMu. `purpose` is
// "login", "bind" or "refresh"; user and password travel only with "login"
// and are never stored. A pending sign-in is resumed instead of starting
// another, whatever the purpose.
Status rememberStart(service::Client& client, std::string_view purpose, std::string_view user,
                     std::string_view password, std::string_view deviceName);
Status rememberSign(service::Client& client, const json::Value& beginResponse);
Status rememberResume(service::Client& client);

// Before every authenticated call: resumes a pending sign-in, binds a session
// from a plain login (trusted devices only) or renews one that ends within
// kRenewAhead seconds. Takes identityMu; does nothing without an identity store.
Status ensureRemembered(service::Client& client);

// Signs the relay's challenge context after checking that it names this
// device, network, key and session token. Takes identityMu.
Result<protocol::Signed> signBridge(service::Client& client, const json::Value& context,
                                    std::string_view token);

}  // namespace velkoran::identity
