#pragma once

#include <functional>
#include <memory>

#include "win7-client/net/connection_windows.hpp"
#include "win7-client/net/transport_windows.hpp"
#include "win7-client/net/websocket.hpp"

namespace velkoran::net {

// The connect step of a dial; tests put a recorder here, so that no address
// a broken rule lets through is ever reached.
using ConnectionOpener = std::function<Result<std::unique_ptr<Connection>>(
    const net::Url&, std::shared_ptr<RootStore>, Deadline)>;

// WebSocket connections over our Schannel stream (or plain TCP to a loopback
// host) that trust only options.rootPems; options.limit is not used, every
// operation has its own deadline. Fails when no root can be read.
Result<std::unique_ptr<net::WebSocketDialer>> newWebSocketDialer(
    const TransportOptions& options, ConnectionOpener open = openConnection);

}  // namespace velkoran::net
