// The administrator launcher: starts the client beside it with administrator
// rights, but only the exact program file it was released with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "security/core/error.hpp"

namespace velkoran::install {

namespace message {
inline constexpr std::string_view kNoClientBesideLauncher =
    "Нет обычного файла VELKORAN-Win7.exe рядом с помощником";
inline constexpr std::string_view kClientDigestMismatch =
    "Контрольная сумма клиента не совпала. Запуск отменён.";
inline constexpr std::string_view kElevationDeclined =
    "Запуск от администратора отменён или отклонён Windows";
}  // namespace message

// Asks the shell to start `program` elevated in `directory`; the shell's
// result code (above 32 is success).
using RunAsAdministrator = std::function<std::intptr_t(const std::filesystem::path& program,
                                                       const std::filesystem::path& directory)>;

// ShellExecuteW with "runas", no parameters, shown normally.
std::intptr_t shellRunAs(const std::filesystem::path& program, const std::filesystem::path& directory);

// Starts `folder`\VELKORAN-Win7.exe through `runAs` when its SHA-256 equals
// `launcherDigest` (64 lowercase hexadecimal characters; any other length
// refuses every launch).
Status elevateFixedClient(const std::filesystem::path& folder, std::string_view launcherDigest,
                          const RunAsAdministrator& runAs = shellRunAs);

}  // namespace velkoran::install
