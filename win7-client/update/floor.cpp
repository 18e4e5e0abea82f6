#include "win7-client/update/floor.hpp"

#include <algorithm>

namespace velkoran::update {

std::int64_t floorFromRecord(const Result<json::Value>& record) {
  if (!record || !record->is_object()) return kMinimumFloor;
  const auto it = record->find("build");
  if (it == record->end() || !it->is_number_integer()) return kMinimumFloor;
  // A build beyond int64 is unreadable rather than huge.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return kMinimumFloor;
  return std::max(it->get<std::int64_t>(), kMinimumFloor);
}

}  // namespace velkoran::update
