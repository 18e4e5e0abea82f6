#pragma once

#include <memory>

#include "win7-client/net/transport_windows.hpp"
#include "win7-client/net/websocket.hpp"

namespace velkoran::win {

// WebSocket connections over our Schannel stream (or plain TCP to a loopback
// host) that trust only options.rootPems; options.limit is not used, every
// operation has its own deadline. Fails when no root can be read.
Result<std::unique_ptr<transport::WebSocketDialer>> newWebSocketDialer(
    const TransportOptions& options);

}  // namespace velkoran::win
