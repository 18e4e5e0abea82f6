// The running client's side of an update: everything is checked, downloaded,
// verified and laid out beside the installation, then the job is handed to a
// detached helper. Until the helper says "ready to close" the client keeps
// working; any failure leaves the installed program untouched.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/service/client.hpp"
#include "win7-client/update/channel.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::update {

namespace message {
inline constexpr std::string_view kYouTubeUnconfirmed =
    "Результат открытия YouTube не подтверждён; автоматическая замена остановлена";
inline constexpr std::string_view kCheckUnconfirmedSubmission =
    "Сначала проверьте неподтверждённую отправку";
inline constexpr std::string_view kInstallFirst =
    "Сначала нажмите «Установить на ПК» в разделе «Подключение»";
inline constexpr std::string_view kCurrentProcessChanged = "current process changed";
inline constexpr std::string_view kHelperNotStarted =
    "Не удалось запустить независимый установщик; клиент продолжает работу: ";
inline constexpr std::string_view kHelperStopped = "Установщик остановлен: ";
inline constexpr std::string_view kCurrentClientKept = ". Текущий клиент сохранён";
inline constexpr std::string_view kHelperNotReady =
    "Установщик не подтвердил готовность; текущий клиент сохранён";
}  // namespace message

struct PrepareContext {
  service::Client& client;
  std::mutex& actionGuard;      // held throughout
  std::filesystem::path store;  // the active account store
};

// The job path once the helper is ready for this client to close; the node's
// actions then stay paused. On failure they are resumed.
Result<std::filesystem::path> prepareUpdate(const PrepareContext& context,
                                            std::string_view envelope, const Progress& progress,
                                            const release::Release& release);

}  // namespace velkoran::update
