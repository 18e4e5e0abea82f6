// Tasks for the network's shared agent: choosing the coordinating
// conversation, submitting a task at most once, and resolving a submission
// whose outcome the service did not confirm against its job list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::tasks {

namespace message {
inline constexpr std::string_view kBadConversation = "Неверный разговор";
inline constexpr std::string_view kEnterTask = "Введите поручение";
inline constexpr std::string_view kTaskTooLong = "Поручение длиннее 10000 символов";
inline constexpr std::string_view kPreviousUnconfirmed =
    "Предыдущая отправка не подтверждена. Нажмите «Проверить отправку».";
inline constexpr std::string_view kJournalNotSaved =
    "Не удалось сохранить журнал отправки. Запрос не отправлен.";
inline constexpr std::string_view kAnswerNotConfirmed = "Ответ отправки не подтверждён";
inline constexpr std::string_view kJobUnknown =
    "Результат задания неизвестен. Повтор заблокирован до проверки.";
inline constexpr std::string_view kJobFailed =
    "Задание завершилось ошибкой или было остановлено. Проверьте результат в чате.";
inline constexpr std::string_view kNotFoundYet =
    "Отправка пока не найдена. Автоматически повторять её не будем.";
}  // namespace message

inline constexpr std::size_t kMaxTaskCodePoints = 10'000;

// Lowercase hex SHA-256 of the conversation id, one zero byte and the text.
std::string taskDigest(std::string_view conversation, std::string_view text);

// Makes conversation `id` the account's coordinating one.
Status select(service::Client& client, std::string_view id, std::int64_t expectedRevision);

// Posts the task `text` to conversation `id`. The pending record is saved
// before anything is sent and is never sent again: an outcome the service did
// not confirm keeps it until CheckPending resolves it.
Status submit(service::Client& client, std::string_view id, std::string_view text);

// Resolves the pending submission against the service's job list.
Status checkPending(service::Client& client);

// Drops the pending submission and saves null; a failed save is ignored (the
// next start reloads the record and the user checks it again).
void clearPending(service::Client& client);

}  // namespace velkoran::tasks
