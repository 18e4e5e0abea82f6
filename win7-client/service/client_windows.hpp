#pragma once

#include <memory>

#include "win7-client/service/client.hpp"

namespace velkoran::service {

// The process's service client on the pinned-root transport; stops the
// process when the bundled roots cannot be read.
std::unique_ptr<service::Client> newClient();

// The system clock and the system's cryptographic random source.
Platform systemPlatform();

}  // namespace velkoran::service
