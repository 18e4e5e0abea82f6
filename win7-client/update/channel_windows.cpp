/*
 * Binds the channel functions to this program's service base, its pinned root certificates and the
 * system clock. Each call builds its own transport, uses it for one exchange and drops it, so no
 * connection is kept between calls. A transport that cannot be made is reported as a failed
 * download.
 */
#include "win7-client/update/channel_windows.hpp"

#include <ctime>

#include "build_settings.hpp"
#include "win7-client/net/transport_windows.hpp"

namespace velkoran::update {

namespace {

Result<std::unique_ptr<net::HttpExchange>> channelTransport() {
  auto exchange = net::newHttpTransport({net::pinnedRootPems(), update::kDownloadTimeLimit});
  if (!exchange) return fail(std::string(update::message::kDownloadFailed));
  return exchange;
}

}  // namespace

Result<update::CheckedUpdate> checkUpdate(std::string_view arch, std::int64_t floor) {
  auto exchange = channelTransport();
  if (!exchange) return std::unexpected(exchange.error());
  // Null selects the built-in release key.
  return update::checkUpdate(**exchange, settings::kServiceBase, arch, floor, nullptr,
                             static_cast<std::int64_t>(std::time(nullptr)));
}

Result<std::string> fetchPublic(std::string_view address, std::size_t limit,
                                const update::Progress& progress) {
  auto exchange = channelTransport();
  if (!exchange) return std::unexpected(exchange.error());
  return update::fetchPublic(**exchange, settings::kServiceBase, address, limit, progress);
}

}  // namespace velkoran::update
