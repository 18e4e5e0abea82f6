// Pairing this PC with the owner's main device, and the owner grants that
// pairing (and later restored grants) leave in the identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/identity/remembered_signin.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::identity {

namespace message {
inline constexpr std::string_view kCheckSubmissionFirst = "Сначала проверьте предыдущую отправку";
inline constexpr std::string_view kNotAPairingLink =
    "Вставьте ссылку подключения с основного устройства";
inline constexpr std::string_view kLinkExpiredOrForeign = "Код истёк или относится к другой сети";
inline constexpr std::string_view kBadCode = "Некорректный код";
inline constexpr std::string_view kAwaitingMainDevice =
    "Ожидаем подпись основного устройства. Нажмите «Проверить подключение»";
inline constexpr std::string_view kAnswerNotConfirmed = "Код не подтверждает ответ подключения";
inline constexpr std::string_view kDamagedPermission = "Повреждено разрешение";
inline constexpr std::string_view kOwnerCodeNeeded = "Первое подключение требует кода владельца";
inline constexpr std::string_view kOwnerBindingMismatch = "Не совпала локальная привязка владельца";
inline constexpr std::string_view kDamagedSignature = "Повреждена подпись";
inline constexpr std::string_view kOwnerSignatureNotConfirmed = "Не подтверждена подпись владельца";
inline constexpr std::string_view kRootChangeRefused = "Смена корня запрещена";
}  // namespace message

inline constexpr std::size_t kMaxLinkBytes = 8192;
inline constexpr std::int64_t kMaxLinkLifetime = 660;

// The "data" value of a pairing link, or the link refusal.
Result<std::string> pairingLinkData(std::string_view link);

// Standard base64 of HMAC-SHA-256 keyed with the 32-byte secret.
Result<std::string> pairMAC(std::string_view secret, std::string_view text);

// Equal length and every byte equal, in time that does not depend on where
// the first difference lies.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The JSON object inside a packet's "body", or none.
std::optional<json::Value> dictResult(const json::Value& packet);

// Holds actionMu, then identityMu.
Status connectOwner(service::Client& client, std::string_view link);
// The caller holds identityMu.
Status adoptPeer(service::Client& client, const std::optional<json::Value>& response,
                 const json::Value* pairing);
// Holds identityMu.
Status refreshGrants(service::Client& client);

// True once the identity holds an adopted grant. Takes identityMu.
bool pairReady(service::Client& client);

}  // namespace velkoran::identity
