/*
 * Assembles the process's service client from the configured service address, a transport limited
 * to the pinned roots and the system's clock and random source.
 */
#include "win7-client/service/client_windows.hpp"

#include "build_settings.hpp"
#include <ctime>

#include "win7-client/base/ui_windows.hpp"
#include "win7-client/net/transport_windows.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::service {

service::Platform systemPlatform() {
  return {[] { return static_cast<std::int64_t>(std::time(nullptr)); }, storage::randomBytes};
}

std::unique_ptr<service::Client> newClient() {
  auto transport = net::newHttpTransport({net::pinnedRootPems()});
  // Must not return, because the next statement dereferences the transport without another check.
  if (!transport) base::fatal("invalid bundled public roots");
  return std::make_unique<service::Client>(std::string(settings::kServiceBase), std::move(*transport),
                                        systemPlatform());
}

}  // namespace velkoran::service
