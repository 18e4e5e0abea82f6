// The security block of a task submission: the owner's grant as stored at
// pairing, a command signed with this device's key that names it, and the
// task as a payload in a fixed form whose digest the command covers, so the
// main device can check the whole chain without trusting the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::identity {

namespace message {
inline constexpr std::string_view kPairThisDeviceFirst =
    "Подключите этот пульт кодом с основного устройства в разделе Моя сеть";
inline constexpr std::string_view kGrantSignatureDamaged = "Подпись разрешения повреждена";
inline constexpr std::string_view kNoValidCommandGrant = "Нет действующего разрешения на команду";
inline constexpr std::string_view kAIStartNotAllowed = "Запуск ИИ не разрешён";
}  // namespace message

// A command expires this many seconds after signing, and the grant must outlive it.
inline constexpr std::int64_t kCommandLifetime = 45;

// The payload text: the intent's 18 members in their fixed order (not
// alphabetical), each value as canonical JSON, no white space. Fails when a
// member is missing or cannot be written.
Result<std::string> orderedIntent(const json::Value& intent);

// The block's canonical JSON text for a submission of `taskText` under
// `commandId` to the conversation `view` (whose "conversation_id" the caller
// has set). Takes identityMu for its whole run.
Result<std::string> commandSecurity(service::Client& client, const json::Value& view,
                                    std::string_view commandId, std::string_view taskText,
                                    bool fullAccess);

}  // namespace velkoran::identity
