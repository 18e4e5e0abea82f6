// The network's device directory, lifecycle actions on other devices and the
// settings of this PC's own device.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::identity {

namespace message {
inline constexpr std::string_view kBadNetwork = "Некорректная сеть";
// Used only when this client already has a network and the profile names a different one.
inline constexpr std::string_view kOtherNetwork = "Сервер вернул другую сеть";
inline constexpr std::string_view kDeviceOfOtherNetwork = "Устройство относится к другой сети";
// Returned while a submission is pending, ahead of the checks on the device and the action.
inline constexpr std::string_view kWaitForSubmission = "Дождитесь результата отправки";
inline constexpr std::string_view kUseSignOut = "Используйте выход из аккаунта для этого устройства";
inline constexpr std::string_view kBadAction = "Недопустимое действие";
inline constexpr std::string_view kBadDevice = "Неверное устройство";
inline constexpr std::string_view kEnterNameAndUsage = "Введите имя и тип использования";
}  // namespace message

// After a successful read, the network_id of each device equals the id in network.
struct Directory {
  std::vector<json::Value> devices;
  json::Value network;
};

bool isNetworkId(std::string_view id);

// Fails as a whole if either request or a consistency check fails.
Result<Directory> deviceDirectory(service::Client& client);
// The expected generation is sent as given, without a local check.
Status deviceLifecycle(service::Client& client, std::string_view deviceId, std::string_view action,
                       std::int64_t expectedGeneration);
// Usage must be "personal" or "shared", and the name 1 to 64 characters long.
Status saveDeviceSettings(service::Client& client, std::string_view name, std::string_view usage);

}  // namespace velkoran::identity
