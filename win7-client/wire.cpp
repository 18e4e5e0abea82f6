/*
 * Sends the liveness pulse once the instance id has passed its check, and accepts only an answer
 * that names the expected protocol and does not enable execution.
 */
#include "win7-client/wire.hpp"

#include "security/core/protocol.hpp"

namespace velkoran::wire {

Status Pulse(core::Client& client, std::string_view instanceId) {
  if (instanceId.size() != 32 || !protocol::IsIdentifier(instanceId))
    return fail(std::string(message::kInvalidInstance));
  const nlohmann::json body = {{"instance_id", instanceId}, {"platform", "windows"}};
  nlohmann::json answer;
  if (auto ok = client.Call("api/auto-host/pulse", core::encodeBody(body), core::readInto(answer));
      !ok)
    return ok;
  // For an answer that is not an object, end() is just a placeholder; the is_object() test below
  // keeps it from being dereferenced.
  const auto execution = answer.is_object() ? answer.find("execution_enabled") : answer.end();
  const bool executes = answer.is_object() && execution != answer.end() && execution->is_boolean() &&
                        execution->get<bool>();
  if (core::textOf(answer, "protocol") != "auto-host-v1" || executes)
    return fail(std::string(message::kUnsupportedRuntime));
  return {};
}

}  // namespace velkoran::wire
