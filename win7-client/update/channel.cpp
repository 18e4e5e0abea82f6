/*
 * Fetches files from the update channel and turns an envelope from it into a checked release.
 * checkUpdate() builds the envelope's address and passes it to fetchPublic(), which reduces a
 * failure to one text, and then verifies the bytes received. No state is kept here: the exchange,
 * key, floor and time all come from the caller.
 */
#include "win7-client/update/channel.hpp"

#include "build_settings.hpp"

namespace velkoran::update {

Result<std::string> fetchPublic(net::HttpExchange& exchange, std::string_view base,
                                std::string_view address, std::size_t limit,
                                const Progress& progress) {
  // Compared before any request goes out, so a refused address causes no traffic.
  if (!address.starts_with(std::string(base) + std::string(release::kChannelFolder)))
    return fail(std::string(message::kChannelOriginRejected));
  net::Request request{
      "GET",
      std::string(address),
      {{"User-Agent", "VELKORAN/" + std::string(settings::kClientId)}},
      "",
      progress};
  auto response = exchange.exchange(request, limit);
  if (!response) {
    const net::Failure& failure = response.error();
    if (failure.stage == net::FailureStage::kConnection)
      return fail(std::string(message::kDownloadFailed));
    if (failure.detail == net::kBodyOverLimit)
      return fail(std::string(message::kUpdateTooLarge));
    return fail(failure.detail);
  }
  // A 404 is taken as a channel not yet filled, while any other status but 200, even 204, counts
  // as the server being unavailable.
  if (response->status == 404) return fail(std::string(message::kChannelPreparing));
  if (response->status != 200) return fail(std::string(message::kServerUnavailable));
  return std::move(response->body);
}

Result<CheckedUpdate> checkUpdate(net::HttpExchange& exchange, std::string_view base,
                                  std::string_view arch, std::int64_t floor,
                                  const release::ReleaseKey* key, std::int64_t now) {
  auto envelope = fetchPublic(exchange, base, release::latestEnvelopeAddress(base, arch),
                              release::kMaxEnvelopeBytes, {});
  if (!envelope) return std::unexpected(envelope.error());
  auto release = release::verifyRelease(*envelope, arch, settings::kBuild, floor, key, now);
  if (!release) return fail(std::string(message::kUpdateUnconfirmed));
  return CheckedUpdate{std::move(*release), std::move(*envelope)};
}

}  // namespace velkoran::update
