/*
 * Pins down the JSON form of the client's records: what reading tolerates, the order in which
 * fields are written and when a field is left out.
 */
#include "win7-client/service/client_records.hpp"

#include <gtest/gtest.h>

namespace velkoran::service {
namespace {

TEST(SessionRecord, ReadsLenientlyButRefusesWrongTypes) {
  Session full;
  ASSERT_TRUE(json::lenient(
      R"({"token":"t","device_id":"d","username":"u","later_field":1})", full));
  EXPECT_EQ(full, (Session{"t", "d", "u"}));

  Session partial;
  ASSERT_TRUE(json::lenient(R"({"username":"u"})", partial));
  // Absent fields keep the values the target had before, here the empty defaults.
  EXPECT_EQ(partial, (Session{"", "", "u"}));

  // Leniency covers unknown and missing fields, not a number in place of a text or an array in
  // place of the object.
  Session wrong;
  EXPECT_FALSE(json::lenient(R"({"token":5})", wrong));
  EXPECT_FALSE(json::lenient("[]", wrong));
}

TEST(SessionRecord, CanonicalTextInDeclaredOrder) {
  EXPECT_EQ(json::canonical(Session{"tok", "dev-1", "Мария"}).value(),
            R"({"token":"tok","device_id":"dev-1","username":"Мария"})");
}

TEST(SuspendedDeliveryRecord, StateOnlyOnceResolved) {
  SuspendedDelivery entry;
  entry.sessionDevice = "dev";
  entry.username = "u";
  entry.pending = Pending{"win7-x", "c", "d", "attempted", true};
  // The entry's own `state` stays empty and is therefore omitted from the text, while the "state"
  // inside `pending` is written.
  entry.outcome = kOutcomeUnknownNoReplay;
  EXPECT_EQ(json::canonical(entry).value(),
            R"({"session_device":"dev","username":"u","pending":{"command_id":"win7-x",)"
            R"("conversation_id":"c","digest":"d","state":"attempted","full_access":true},)"
            R"("outcome":"unknown_no_replay"})");
}

}  // namespace
}  // namespace velkoran::service
