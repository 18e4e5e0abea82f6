// Start-up decisions that do not need Windows: the process role and the
// messages the entry shows.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkoran::app {

enum class Role { kApplyUpdate, kMonitorUpdate, kAdminLauncher, kInteractive };

struct RoleChoice {
  Role role = Role::kInteractive;
  std::string jobPath;  // only for the two update roles
};

// `args` excludes the program name; `exeName` is the file name without directory
// (empty when the executable path cannot be read).
RoleChoice chooseRole(std::span<const std::string> args, std::string_view exeName);

// The job path of "--updated-window", or empty.
std::string updatedWindowJob(std::span<const std::string> args);

// True for the single argument "--exit-after-first-paint": the window closes
// itself once it has painted, so that start-up can be timed from outside.
bool exitsAfterFirstPaint(std::span<const std::string> args);

namespace message {
inline constexpr std::string_view kProfileUnavailable =
    "Не удалось открыть отдельный профиль Win7-клиента";
inline constexpr std::string_view kInstanceCheckFailed =
    "Не удалось проверить единственный экземпляр клиента";
inline constexpr std::string_view kAlreadyOpen =
    "VELKORAN Win7 уже открыт. Найдите окно на панели задач.";
inline constexpr std::string_view kOlderThanFloor =
    "Эта копия старее подтверждённого обновления. Откройте установленный клиент.";
inline constexpr std::string_view kAccountProfileUnreadable = "Не удалось открыть профиль аккаунта";
inline constexpr std::string_view kIdentityUnreadable =
    "Не удалось открыть защищённый ключ. Профиль сохранён.";
inline constexpr std::string_view kOwnerNotSaved = "Не удалось сохранить владельца профиля";
inline constexpr std::string_view kClassNotRegistered = "Не удалось создать окно Win7-клиента";
inline constexpr std::string_view kWindowNotCreated = "Не удалось открыть окно клиента";
}  // namespace message

}  // namespace velkoran::app
