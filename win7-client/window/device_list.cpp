/*
 * Turns the directory's JSON into the texts of the device list and picks the menu for a device.
 * Everything is computed from the arguments and the build settings, so the functions can be called
 * in any order.
 */
#include "win7-client/window/device_list.hpp"

#include "build_settings.hpp"
#include "win7-client/relay/frames.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::window {

using service::textOf;
using relay::isTrue;

std::string deviceLine(const json::Value& device, std::string_view ownDeviceId) {
  const std::string state = textOf(device, "access_state");
  const char* category = "Устройство";
  // A block outranks a revocation: blocked with revoked true stays in the ban list. An active
  // device with revoked true moves to the forgotten category, though its line still prints
  // "active".
  if (state == "blocked")
    category = "Бан-лист";
  else if (state == "forgotten" || isTrue(device, "revoked"))
    category = "Забытые";
  std::string line = "[" + std::string(category) + "] " + textOf(device, "name") + " · " + state +
                     " · №" + textOf(device, "display_id");
  if (isTrue(device, "online")) line += " · онлайн";
  if (textOf(device, "id") == ownDeviceId) line += " · это устройство";
  return line;
}

// Only access_state decides here, so a revoked device that is still "active" gets the usual three
// actions, as does one with a missing or unknown state.
std::vector<DeviceAction> deviceActions(const json::Value& device) {
  const std::string state = textOf(device, "access_state");
  if (state == "blocked") return {{"Разблокировать", "unblock"}};
  if (state == "forgotten") return {{"Восстановить", "restore"}};
  return {{"Заблокировать", "block"},
          {"Забыть устройство", "forget"},
          {"Отключить вход", "disconnect"}};
}

// The action is printed as passed in, for example "forget", without being translated to its menu
// label.
std::string deviceActionQuestion(const json::Value& device, std::string_view action) {
  return "Устройство: " + textOf(device, "name") + "\r\nДействие: " + std::string(action) +
         "\r\nЗабывание обратимо; бан снимается отдельно. Локальные разрешения другого "
         "устройства восстанавливает владелец.";
}

std::string directoryAccountText(const json::Value& network, std::string_view userName,
                                 std::string_view deviceId) {
  return "Сеть: " + textOf(network, "name") + " · Аккаунт: " + std::string(userName) +
         "\r\nID: " + std::string(deviceId) + " · Windows7 · " + std::string(settings::kClientId);
}

}  // namespace velkoran::window
