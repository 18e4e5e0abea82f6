/*
 * Checks reading a session from JSON and the round trip through it: missing keys and a null record
 * give empty fields, an unknown key is skipped, and a number as token or an array as record fails.
 */
#include "win7-client/core.hpp"

#include <gtest/gtest.h>

namespace velkoran::core {
namespace {

TEST(SessionRecord, ReadsLenientlyButRefusesWrongTypes) {
  const auto full = sessionFromJson(
      {{"token", "t"}, {"device_id", "d"}, {"username", "u"}, {"later_field", 1}});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Session{"t", "d", "u"}));

  const auto partial = sessionFromJson({{"username", "u"}});
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (Session{"", "", "u"}));

  EXPECT_EQ(sessionFromJson(nullptr).value(), Session{});
  EXPECT_FALSE(sessionFromJson({{"token", 5}}));
  EXPECT_FALSE(sessionFromJson(nlohmann::json::array()));
}

TEST(SessionRecord, RoundTrips) {
  const Session session{"tok", "dev-1", "Мария"};
  EXPECT_EQ(sessionFromJson(sessionToJson(session)).value(), session);
}

}  // namespace
}  // namespace velkoran::core
