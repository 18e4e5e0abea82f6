#include "win7-client/update/channel_windows.hpp"

#include <ctime>

#include "build_settings.hpp"
#include "win7-client/net/transport_windows.hpp"

namespace velkoran::win {

Result<update::CheckedUpdate> CheckUpdate(std::string_view arch, std::int64_t floor) {
  auto exchange = newHttpTransport({pinnedRootPems(), update::kDownloadTimeLimit});
  if (!exchange) return fail(std::string(update::message::kDownloadFailed));
  return update::checkUpdate(**exchange, settings::kServiceBase, arch, floor, nullptr,
                             static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace velkoran::win
