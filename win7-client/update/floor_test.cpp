#include "win7-client/update/floor.hpp"

#include <gtest/gtest.h>

namespace velkoran::update {
namespace {

TEST(UpdateFloor, StoredBuildButNeverBelowThree) {
  struct Case {
    Result<nlohmann::json> record;
    std::int64_t floor;
  };
  const Case cases[] = {
      {fail(ErrorKind::kNotFound, "missing"), 3},
      {fail("DPAPI failed"), 3},
      {nlohmann::json{{"build", 12}}, 12},
      {nlohmann::json{{"build", 11}}, 11},
      {nlohmann::json{{"build", 1}}, 3},
      {nlohmann::json{{"build", -5}}, 3},
      {nlohmann::json{{"build", "12"}}, 3},
      {nlohmann::json{{"build", 12.5}}, 3},
      {nlohmann::json{{"build", 18446744073709551615ull}}, 3},
      {nlohmann::json::array({12}), 3},
      {nlohmann::json(nullptr), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(floorFromRecord(c.record), c.floor);
}

}  // namespace
}  // namespace velkoran::update
