#include "win7-client/window/device_list.hpp"

#include "build_settings.hpp"
#include "win7-client/window/view_state.hpp"

namespace velkoran::view {
namespace {

std::string text(const nlohmann::json& object, std::string_view key) {
  return textIn(std::optional<nlohmann::json>(object), key);
}

bool flag(const nlohmann::json& object, std::string_view key) {
  return isTrue(std::optional<nlohmann::json>(object), key);
}

}  // namespace

std::string deviceLine(const nlohmann::json& device, std::string_view ownDeviceId) {
  const std::string state = text(device, "access_state");
  const char* category = "Устройство";
  if (state == "blocked")
    category = "Бан-лист";
  else if (state == "forgotten" || flag(device, "revoked"))
    category = "Забытые";
  std::string line = "[" + std::string(category) + "] " + text(device, "name") + " · " + state +
                     " · №" + text(device, "display_id");
  if (flag(device, "online")) line += " · онлайн";
  if (text(device, "id") == ownDeviceId) line += " · это устройство";
  return line;
}

std::vector<DeviceAction> deviceActions(const nlohmann::json& device) {
  const std::string state = text(device, "access_state");
  if (state == "blocked") return {{"Разблокировать", "unblock"}};
  if (state == "forgotten") return {{"Восстановить", "restore"}};
  return {{"Заблокировать", "block"},
          {"Забыть устройство", "forget"},
          {"Отключить вход", "disconnect"}};
}

std::string deviceActionQuestion(const nlohmann::json& device, std::string_view action) {
  return "Устройство: " + text(device, "name") + "\r\nДействие: " + std::string(action) +
         "\r\nЗабывание обратимо; бан снимается отдельно. Локальные разрешения другого "
         "устройства восстанавливает владелец.";
}

std::string directoryAccountText(const nlohmann::json& network, std::string_view userName,
                                 std::string_view deviceId) {
  return "Сеть: " + text(network, "name") + " · Аккаунт: " + std::string(userName) +
         "\r\nID: " + std::string(deviceId) + " · Windows7 · " + std::string(settings::kClientId);
}

}  // namespace velkoran::view
