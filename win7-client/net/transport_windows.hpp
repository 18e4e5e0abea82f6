#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "win7-client/net/transport.hpp"

namespace velkoran::net {

struct TransportOptions {
  std::vector<std::string> rootPems;  // the only roots trusted for https
  std::chrono::milliseconds limit = net::kExchangeLimit;
};

// HTTP/1.1 over our Schannel stream (or plain TCP to a loopback host), with
// kept-alive connections reused across calls. Fails when no root can be read.
Result<std::unique_ptr<net::HttpExchange>> newHttpTransport(const TransportOptions& options);

// ISRG Root X1 and X2, the two public roots the service chains to.
std::vector<std::string> pinnedRootPems();

}  // namespace velkoran::net
