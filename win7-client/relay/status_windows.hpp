#pragma once

#include <filesystem>
#include <functional>

#include "win7-client/relay/status.hpp"

namespace velkoran::relay {

// The report's facts from this PC: the sealed records of the profile and of
// the account store active at the time of the report.
StatusSources systemStatusSources(std::filesystem::path profileDir,
                                        std::function<std::filesystem::path()> activeStore);

}  // namespace velkoran::relay
