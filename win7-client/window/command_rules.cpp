/*
 * Decides what the window's commands may start and words their results, using nothing but the
 * arguments and the build settings. No state is kept between calls, so the functions can be tested
 * without a window.
 */
#include "win7-client/window/command_rules.hpp"

#include "build_settings.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/tasks/submission.hpp"
#include "win7-client/update/job.hpp"

namespace velkoran::window {

bool credentialsTooShort(std::string_view login, std::string_view password) {
  return login.size() < 3 || password.size() < 10;
}

bool blankTask(std::string_view text) {
  return base::trimSpace(text).empty();
}

std::string signInDeviceName(std::string_view hostName) {
  return "Win7 · " + std::string(hostName);
}

bool holdsSubmission(std::string_view conversationId, std::string_view input,
                     std::string_view digest) {
  return tasks::taskDigest(conversationId, input) == digest;
}

UpdateOffer updateOffer(const Result<release::Release>& checked) {
  const std::string current = "Текущая версия: " + std::string(settings::kVersion) + "\r\n";
  if (!checked) return {current + checked.error().text, false};
  // The build number decides, not the version text. An equal or lower build is reported as up to
  // date.
  if (checked->Build > settings::kBuild)
    return {current + "Доступно обновление " + checked->Version + ". Подпись проверена.", true};
  return {current + "Установлена актуальная версия.", false};
}

std::string downloadProgress(std::size_t received, std::int64_t size) {
  // Multiplying first keeps the fraction that integer division would lose: 41383 * 100 / 4138204
  // gives 1, while 41382 gives 0. A size of zero or less yields 0% instead of a division by zero.
  const std::int64_t percent =
      size > 0 ? static_cast<std::int64_t>(received) * 100 / size : 0;
  return std::to_string(percent) + "%";
}

std::optional<std::string> finishedUpdateText(std::string_view jobPhase) {
  if (jobPhase == update::phase::kVerified)
    return "Обновление установлено и проверено. Версия " + std::string(settings::kVersion);
  if (jobPhase == update::phase::kRequiresReview || jobPhase == update::phase::kRolledBack)
    return std::string(message::kUpdateNotVerified);
  return std::nullopt;
}

}  // namespace velkoran::window
