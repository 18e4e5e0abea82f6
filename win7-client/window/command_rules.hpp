// The rules and texts of the window's chat, account and network commands
// that need no window: what a click may start and what it then says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::window {

namespace message {
inline constexpr std::string_view kEnterCredentials = "Введите логин и пароль VELKORAN";
inline constexpr std::string_view kSigningIn = "Входим в VELKORAN…";
inline constexpr std::string_view kSignedIn = "Вход выполнен. Проверяем доверие устройства…";
inline constexpr std::string_view kSignOutCaption = "Аккаунт VELKORAN";
inline constexpr std::string_view kSignOutQuestion =
    "Выйти из аккаунта VELKORAN на этом устройстве? Чаты и файлы сохранятся. Неподтверждённая "
    "отправка будет сохранена в отдельном журнале без повтора. Разные аккаунты используют "
    "отдельные ключи и разрешения.";
inline constexpr std::string_view kDraftsNotSavedSignOut =
    "Не удалось сохранить черновики. Выход остановлен.";
inline constexpr std::string_view kCheckPreviousAction =
    "Сначала проверьте результат предыдущего действия";
inline constexpr std::string_view kSignedOut = "Вы вышли из VELKORAN. Войдите в нужный аккаунт.";
inline constexpr std::string_view kDeliveriesChecked =
    "Незавершённые отправки проверены. Повторных команд не отправляли.";
inline constexpr std::string_view kTaskAccepted = "Поручение принято сервером";
inline constexpr std::string_view kConversationSelected = "Общий разговор выбран";
inline constexpr std::string_view kSubmissionChecked = "Отправка проверена; повтор не выполнялся";
inline constexpr std::string_view kAIChoiceNotSaved = "Не удалось сохранить выбор доступа ИИ";
inline constexpr std::string_view kNetworkCaption = "Моя сеть";
inline constexpr std::string_view kDeviceActionSaved = "Действие сохранено. Обновите устройства.";
inline constexpr std::string_view kOwnerConnected =
    "Пульт подключён подписью владельца. Можно отправлять поручения.";
inline constexpr std::string_view kCheckingUpdate = "Проверяем подписанное обновление…";
inline constexpr std::string_view kInstalledOnPc =
    "Клиент скопирован на компьютер. Ярлык «VELKORAN Win7» создан на рабочем столе. Автозапуск и "
    "системные настройки не менялись.";
inline constexpr std::string_view kFinishSubmissionFirst =
    "Сначала завершите или проверьте отправку команды";
inline constexpr std::string_view kDraftsNotSaved = "Не удалось сохранить черновики";
inline constexpr std::string_view kDraftsNotSavedUpdateStopped =
    "Не удалось сохранить черновики; обновление остановлено.";
inline constexpr std::string_view kUpdateStopped =
    "Обновление остановлено; текущая версия сохранена.\r\n";
inline constexpr std::string_view kDownloading = "Загружаем обновление… ";
inline constexpr std::string_view kFinishingUpdate =
    "Завершаем обновление и проверяем подключение…";
inline constexpr std::string_view kUpdateNotVerified =
    "Проверка обновления не завершилась. Предыдущая копия сохранена.";
inline constexpr std::string_view kWaitForAction =
    "Выполняется действие с файлами или компьютером. Дождитесь его завершения.";
}  // namespace message

// The Updates tab's version text after a check, and whether the checked
// release may be installed: only a build above this one.
struct UpdateOffer {
  std::string text;
  bool installable = false;
};
UpdateOffer updateOffer(const Result<release::Release>& checked);

// The share of the archive received, "%d%%" of whole percent.
std::string downloadProgress(std::size_t received, std::int64_t size);

// The version text once a followed job has ended; none while it goes on.
std::optional<std::string> finishedUpdateText(std::string_view jobPhase);

// A login under 3 bytes or a password under 10 bytes (UTF-8) is not sent.
bool credentialsTooShort(std::string_view login, std::string_view password);

// Nothing but white space: not a task.
bool blankTask(std::string_view text);

// The device name a sign-in gives this PC.
std::string signInDeviceName(std::string_view hostName);

// The task input still holds the unconfirmed submission with `digest`.
bool holdsSubmission(std::string_view conversationId, std::string_view input,
                     std::string_view digest);

}  // namespace velkoran::window
