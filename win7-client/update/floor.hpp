// Update rules that do not need Windows.
#pragma once

#include <cstdint>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"

namespace velkoran::update {

inline constexpr std::int64_t kMinimumFloor = 3;

// The floor from a loaded update-floor.dpapi: its "build", but never below 3;
// a missing or unreadable record gives 3.
std::int64_t floorFromRecord(const Result<json::Value>& record);

// The lowest build allowed to start, from the profile's update-floor record.
std::int64_t updateFloor();

}  // namespace velkoran::update
