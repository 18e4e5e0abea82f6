/*
 * Pins down which spellings of a user name share one key, and which stored choices yield a
 * directory or one of two distinct errors.
 */
#include "win7-client/service/accounts.hpp"

#include <gtest/gtest.h>

#include "security/core/protocol.hpp"

namespace velkoran::service {
namespace {

TEST(AccountKey, FoldsCaseAndSurroundingSpace) {
  const std::string key = accountKey("alice");
  EXPECT_EQ(key, protocol::hash("alice"));
  // The last spelling starts with a no-break space, so trimming has to cover more than ASCII
  // blanks.
  for (const char* spelling : {"Alice", " ALICE ", "\talice\n", "\u00A0aLiCe"})
    EXPECT_EQ(accountKey(spelling), key) << spelling;
  // Space inside the name is kept and makes another account.
  EXPECT_NE(accountKey("al ice"), key);
  EXPECT_EQ(accountKey(" Иван "), accountKey("иВАН"));
}

TEST(StoreChoice, PicksLegacyOrAccountStore) {
  const std::filesystem::path profile = "P";
  const std::string hex(64, 'a');
  // Upper-case digits are accepted and reach the path unchanged, not folded to lower case.
  const std::string upperHex(64, 'F');
  EXPECT_EQ(storeFromChoice(profile, {{"key", "legacy"}}).value(), profile);
  EXPECT_EQ(storeFromChoice(profile, {{"key", hex}}).value(), profile / "accounts" / hex);
  EXPECT_EQ(storeFromChoice(profile, {{"key", upperHex}}).value(),
            profile / "accounts" / upperHex);
}

TEST(StoreChoice, RefusesDamagedChoices) {
  // The 63-digit key is one short of the required length, and "LEGACY" shows that the legacy key
  // is matched case-sensitively.
  const json::Value corrupt[] = {
      {{"key", "abc"}},
      {{"key", 5}},
      json::Value::object(),
      json::Value(nullptr),
      {{"key", std::string(63, 'a')}},
      {{"key", "LEGACY"}},
  };
  for (const auto& choice : corrupt) {
    const auto store = storeFromChoice("P", choice);
    ASSERT_FALSE(store) << choice.dump();
    EXPECT_EQ(store.error().text, kCorruptChoice) << choice.dump();
  }
  // 64 characters that are not hexadecimal fail as a decoding error instead.
  const auto notHex = storeFromChoice("P", {{"key", std::string(64, 'g')}});
  ASSERT_FALSE(notHex);
  EXPECT_EQ(notHex.error().text, "invalid hexadecimal account key");
}

}  // namespace
}  // namespace velkoran::service
