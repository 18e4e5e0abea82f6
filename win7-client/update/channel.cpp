#include "win7-client/update/channel.hpp"

#include "build_settings.hpp"

namespace velkoran::update {

Result<std::string> fetchPublic(transport::HttpExchange& exchange, std::string_view base,
                                std::string_view address, std::size_t limit,
                                const Progress& progress) {
  if (!address.starts_with(std::string(base) + std::string(kChannelFolder)))
    return fail(std::string(message::kOriginRejected));
  transport::Request request{
      "GET",
      std::string(address),
      {{"User-Agent", "VELKORAN/" + std::string(settings::kClientId)}},
      "",
      progress};
  auto response = exchange.exchange(request, limit);
  if (!response) {
    const transport::Failure& failure = response.error();
    if (failure.stage == transport::FailureStage::kConnection)
      return fail(std::string(message::kDownloadFailed));
    if (failure.detail == transport::kBodyOverLimit)
      return fail(std::string(message::kUpdateTooLarge));
    return fail(failure.detail);
  }
  if (response->status == 404) return fail(std::string(message::kChannelPreparing));
  if (response->status != 200) return fail(std::string(message::kServerUnavailable));
  return std::move(response->body);
}

}  // namespace velkoran::update
