/*
 * Reads the update floor from the profile; a missing profile root and an unloadable record both
 * end as kMinimumFloor, not an error.
 */
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/update/floor.hpp"

namespace velkoran::update {

std::int64_t updateFloor() {
  auto profileDir = service::profileRoot();
  if (!profileDir) return kMinimumFloor;
  return floorFromRecord(storage::loadPrivate(*profileDir / storage::kUpdateFloor));
}

}  // namespace velkoran::update
