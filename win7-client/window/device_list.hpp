// The My network tab's texts: one line per device of the directory, the
// actions the device menu offers and the question that confirms one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "security/core/json_text.hpp"

namespace velkoran::window {

namespace message {
inline constexpr std::string_view kOwnDeviceElsewhere =
    "Собственный вход завершайте в разделе «Аккаунт». Разрешения этого ПК находятся в разделе "
    "«Доступ».";
}  // namespace message

std::string deviceLine(const json::Value& device, std::string_view ownDeviceId);

struct DeviceAction {
  std::string label;
  std::string action;  // the word the service takes
};

// What the menu offers for a device in its "access_state".
std::vector<DeviceAction> deviceActions(const json::Value& device);

std::string deviceActionQuestion(const json::Value& device, std::string_view action);

// The account text once the directory has come.
std::string directoryAccountText(const json::Value& network, std::string_view userName,
                                 std::string_view deviceId);

}  // namespace velkoran::window
