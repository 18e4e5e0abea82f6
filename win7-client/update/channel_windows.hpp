// The update check as this PC makes it: the real transport with the pinned
// roots, this build's service base and release key, and the clock.
#pragma once

#include <cstdint>
#include <string_view>

#include "win7-client/update/channel.hpp"

namespace velkoran::update {

Result<update::CheckedUpdate> checkUpdate(std::string_view arch, std::int64_t floor);

// A file of this build's update channel, at most `limit` bytes.
Result<std::string> fetchPublic(std::string_view address, std::size_t limit,
                                const update::Progress& progress);

}  // namespace velkoran::update
