/*
 * Reads the network's devices from the service and sends changes to them. deviceDirectory makes
 * two calls, for the profile and for the list, and hands out a result only if both agree with each
 * other and with the network this client is bound to. The two functions that send changes check
 * their arguments locally first, so a bad value is refused without a request.
 */
#include "win7-client/identity/devices.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "security/core/protocol.hpp"
#include "win7-client/identity/signin.hpp"

namespace velkoran::identity {
namespace {

constexpr std::array<std::string_view, 5> kLifecycleActions = {"block", "unblock", "disconnect",
                                                               "forget", "restore"};

}  // namespace

bool isNetworkId(std::string_view id) {
  return protocol::isIdentifier(id) && id.starts_with("network-");
}

Result<Directory> deviceDirectory(service::Client& client) {
  Directory directory;
  if (auto ok =
          client.call("api/network/profile", std::nullopt, service::readInto(directory.network));
      !ok)
    return std::unexpected(ok.error());
  json::Value devices;
  if (auto ok = client.call("api/devices", std::nullopt, service::readInto(devices)); !ok)
    return std::unexpected(ok.error());
  // A profile without a usable id fails the next check, before its value is compared with
  // anything.
  const std::string network = service::textOf(directory.network, "id");
  if (!isNetworkId(network)) return fail(std::string(message::kBadNetwork));
  {
    // The lock is taken after both calls have returned, so identityMu is not held while waiting
    // for the service. An empty bound network means there is nothing to compare with yet.
    std::lock_guard lock(client.identityMu);
    const std::string& bound = client.identity().network;
    if (!bound.empty() && bound != network) return fail(std::string(message::kOtherNetwork));
  }
  if (!devices.is_array()) return fail(std::string(service::message::kBadResponse));
  // One device of another network fails the whole directory; no shortened list is returned.
  for (auto& device : devices) {
    if (service::textOf(device, "network_id") != network)
      return fail(std::string(message::kDeviceOfOtherNetwork));
    directory.devices.push_back(std::move(device));
  }
  return directory;
}

Status deviceLifecycle(service::Client& client, std::string_view deviceId, std::string_view action,
                       std::int64_t expectedGeneration) {
  // Held until the call returns, so the pending check and the request form one step for others
  // that take actionMu.
  std::lock_guard lock(client.actionMu);
  if (client.pendingCopy()) return fail(std::string(message::kWaitForSubmission));
  if (deviceId == client.session().deviceId) return fail(std::string(message::kUseSignOut));
  if (std::find(kLifecycleActions.begin(), kLifecycleActions.end(), action) ==
      kLifecycleActions.end())
    return fail(std::string(message::kBadAction));
  // The id becomes part of the request path, so it must have identifier form before it is joined
  // in.
  if (!protocol::isIdentifier(deviceId)) return fail(std::string(message::kBadDevice));
  const json::Value body = {{"action", action}, {"expected_generation", expectedGeneration}};
  return client.call("api/devices/" + std::string(deviceId) + "/lifecycle",
                     service::encodeBody(body));
}

Status saveDeviceSettings(service::Client& client, std::string_view name, std::string_view usage) {
  // Cutting to 64 characters leaves a fitting name at its full size, while one of 65 comes back
  // shorter. An empty name would also survive the cut, so it is tested separately.
  const bool nameFits = !name.empty() && identity::cutToCharacters(name, 64).size() == name.size();
  if (!nameFits || (usage != "personal" && usage != "shared"))
    return fail(std::string(message::kEnterNameAndUsage));
  const json::Value body = {
      {"name", name}, {"usage", usage}, {"platform", "windows"}, {"form", "desktop"}};
  return client.call("api/devices/" + client.session().deviceId + "/settings",
                     service::encodeBody(body));
}

}  // namespace velkoran::identity
