// The client's presence at the service: the liveness pulse (and, later, the
// relay session).
#pragma once

#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/client.hpp"

namespace velkoran::wire {

namespace message {
inline constexpr std::string_view kInvalidInstance = "invalid runtime instance";
inline constexpr std::string_view kUnsupportedRuntime = "unsupported control runtime";
}  // namespace message

// Tells the service this client runs. This client never executes tasks for
// the network, so a service that offers it execution is refused.
Status Pulse(core::Client& client, std::string_view instanceId);

}  // namespace velkoran::wire
