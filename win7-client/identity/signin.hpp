// Sign-in, sign-out and the refresh of the account view.
#pragma once

#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/identity/account_view.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::identity {

namespace message {
// The answer of login while an earlier send is unsettled; logout uses kCheckPendingResultFirst for
// the same state.
inline constexpr std::string_view kCheckPendingFirst = "Сначала проверьте предыдущую отправку";
inline constexpr std::string_view kEnterCredentials = "Введите имя и пароль аккаунта VELKORAN";
inline constexpr std::string_view kSignOutFirst = "Сначала выйдите из текущего аккаунта VELKORAN";
inline constexpr std::string_view kNoDeviceSession = "Сервер не выдал сессию устройства";
inline constexpr std::string_view kSessionNotProtected =
    "Не удалось защитить сессию на этом Windows-пользователе";
inline constexpr std::string_view kCheckPendingResultFirst =
    "Сначала проверьте результат предыдущей отправки";
inline constexpr std::string_view kWaitForUpdate = "Дождитесь завершения обновления";
// Given by logout when a remembered sign-in is pending in a phase other than "begin".
inline constexpr std::string_view kUnfinishedSignIn =
    "Сначала проверьте незавершённое обновление входа";
// The service has already ended the session at this point. The client still holds it, so that the
// sign-out can be repeated as the text asks.
inline constexpr std::string_view kLocalSessionNotCleared =
    "Выход подтверждён сервером, но локальную сессию не удалось очистить. Повторите выход";
inline constexpr std::string_view kDeviceIdentityChanged = "Изменилась идентичность устройства";
// Must keep its ending: refresh appends the device id directly to it.
inline constexpr std::string_view kAwaitingOwner =
    "Ожидаем подтверждения устройства владельцем сети. ID: ";
inline constexpr std::string_view kNoSharedConversation = "Нет общего разговора аккаунта";
}  // namespace message

// Counted in code points, so a name of 64 two-byte letters may take 128 bytes.
inline constexpr std::size_t kMaxDeviceNameChars = 64;

// The first `maxChars` code points of a UTF-8 text.
std::string_view cutToCharacters(std::string_view text, std::size_t maxChars);

Status login(service::Client& client, std::string_view user, std::string_view password,
             std::string_view deviceName);
Status logout(service::Client& client);
// Checks the device and its trust, then reads the account view.
Result<AccountView> refresh(service::Client& client);

}  // namespace velkoran::identity
