/*
 * Runs the HMAC-SHA-256 function over the RFC 4231 vectors and compares the results as hex. A
 * single loop handles the full MACs and the truncated one by comparing only as many digits as the
 * vector lists.
 */
#include "security/core/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include "security/core/crypto/vectors_test.hpp"
#include "security/core/protocol.hpp"

namespace velkoran::protocol::crypto {
namespace {

using vectors::fromHex;

// RFC 4231's HMAC-SHA-256 vectors: keys shorter than, as long as and longer
// than SHA-256's 64-byte block (the longest are hashed first). Case 5's MAC
// is given there truncated to 128 bits.
TEST(HmacSha256, Rfc4231Vectors) {
  // key and data are raw bytes, while mac is lowercase hex text.
  struct Case {
    int number;
    std::string key;
    std::string data;
    std::string mac;
  };
  const std::string longData =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  const Case cases[] = {
      {1, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {6, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, std::string(131, '\xaa'), longData,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const auto mac = hmacSha256(c.key, c.data);
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(mac) << c.number;
    // The prefix comparison below would not notice a MAC that is too long, so the length is
    // checked on its own.
    ASSERT_EQ(mac->size(), 32u) << c.number;
    // Case 5 lists 32 hex digits, so 16 bytes are compared; the other cases list 64 and compare
    // the whole MAC.
    EXPECT_EQ(hex(*mac).substr(0, c.mac.size()), c.mac) << c.number;
  }
}

}  // namespace
}  // namespace velkoran::protocol::crypto
