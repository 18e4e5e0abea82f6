// Downloads from the public update channel: only addresses below the
// channel's folder of the service base, no credentials, bounded bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/net/transport.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::update {

namespace message {
inline constexpr std::string_view kChannelOriginRejected = "update origin rejected";
inline constexpr std::string_view kDownloadFailed = "Не удалось загрузить обновление";
inline constexpr std::string_view kChannelPreparing =
    "Канал обновлений ещё подготавливается. Повторите позже.";
inline constexpr std::string_view kServerUnavailable = "Сервер обновлений недоступен";
inline constexpr std::string_view kUpdateTooLarge = "Обновление слишком большое";
inline constexpr std::string_view kUpdateUnconfirmed =
    "Подпись или совместимость обновления не подтверждена";
}  // namespace message
// A whole archive may take long on a slow line; service calls keep their own limit.
inline constexpr std::chrono::seconds kDownloadTimeLimit{90};

// Told the number of bytes received so far.
using Progress = std::function<void(std::size_t received)>;

// The body of `address`, which must lie below `base` + kChannelFolder, at
// most `limit` bytes long.
Result<std::string> fetchPublic(net::HttpExchange& exchange, std::string_view base,
                                std::string_view address, std::size_t limit,
                                const Progress& progress);

// A verified release and its envelope's bytes, which are kept as they came.
struct CheckedUpdate {
  release::Release release;
  std::string envelope;
};

// The release that the channel at `base` offers for `arch`, verified for this
// build against `floor` at `now` with `key` (null: the built-in key). Any
// failure of the check itself is reported as kUpdateUnconfirmed.
Result<CheckedUpdate> checkUpdate(net::HttpExchange& exchange, std::string_view base,
                                  std::string_view arch, std::int64_t floor,
                                  const release::ReleaseKey* key, std::int64_t now);

}  // namespace velkoran::update
