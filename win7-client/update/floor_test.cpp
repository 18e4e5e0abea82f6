/*
 * Checks that the floor comes from a record's integer build and is 3 for failed, malformed or
 * lower ones.
 */
#include "win7-client/update/floor.hpp"

#include <gtest/gtest.h>

namespace velkoran::update {
namespace {

TEST(UpdateFloor, StoredBuildButNeverBelowThree) {
  struct Case {
    Result<json::Value> record;
    std::int64_t floor;
  };
  // Builds 1 and -5 are read and then raised to 3; the other rows giving 3 are turned away before
  // that comparison.
  const Case cases[] = {
      {fail(ErrorKind::kNotFound, "missing"), 3},
      {fail("DPAPI failed"), 3},
      {json::Value{{"build", 12}}, 12},
      {json::Value{{"build", 11}}, 11},
      {json::Value{{"build", 1}}, 3},
      {json::Value{{"build", -5}}, 3},
      {json::Value{{"build", "12"}}, 3},
      {json::Value{{"build", 12.5}}, 3},
      {json::Value{{"build", 18446744073709551615ull}}, 3},
      {json::Value::array({12}), 3},
      {json::Value(nullptr), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(floorFromRecord(c.record), c.floor);
}

}  // namespace
}  // namespace velkoran::update
