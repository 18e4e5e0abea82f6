/*
 * Checks key derivation, signing and verification against the RFC 8032 vectors read from a test
 * data file, then checks that altered, shortened and non-reduced signatures are refused. The
 * refusal cases start from one vector that is first shown to verify.
 */
#include "security/core/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "security/core/crypto/vectors_test.hpp"
#include "security/core/protocol.hpp"

namespace velkoran::protocol::crypto::ed25519 {
namespace {

using vectors::fromHex;

struct Vector {
  std::string name, seed, publicKey, message, signature;
};

std::vector<Vector> loadVectors() {
  const json::Value file = vectors::readTestData("rfc8032_ed25519.json");
  std::vector<Vector> out;
  // Each vector is an array of five strings: the name, then seed, public key, message and
  // signature in hex.
  for (const auto& v : file["vectors"])
    out.push_back({v[0], fromHex(v[1].get<std::string>()), fromHex(v[2].get<std::string>()),
                   fromHex(v[3].get<std::string>()), fromHex(v[4].get<std::string>())});
  return out;
}

TEST(Ed25519, Rfc8032Vectors) {
  const auto all = loadVectors();
  // Without the count, an empty file would let the loop below pass without testing anything.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].message.size(), 1023u);
  for (const Vector& v : all) {
    EXPECT_EQ(hex(publicKey(v.seed)), hex(v.publicKey)) << v.name;
    EXPECT_EQ(hex(sign(v.seed, v.publicKey, v.message)), hex(v.signature)) << v.name;
    EXPECT_TRUE(verify(v.publicKey, v.message, v.signature)) << v.name;
    std::string tampered = v.message + "x";
    EXPECT_FALSE(verify(v.publicKey, tampered, v.signature)) << v.name;
  }
}

TEST(Ed25519, VerificationRefusesMalformedAndMalleableSignatures) {
  const auto v = loadVectors()[2];
  ASSERT_TRUE(verify(v.publicKey, v.message, v.signature));
  // Offsets 0 and 31 are the ends of R, 32 and 63 the ends of S.
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    std::string bad = v.signature;
    bad[at] = static_cast<char>(bad[at] ^ 1);
    EXPECT_FALSE(verify(v.publicKey, v.message, bad)) << at;
  }
  EXPECT_FALSE(verify(v.publicKey, v.message, v.signature.substr(0, 63)));
  EXPECT_FALSE(verify(v.publicKey.substr(0, 31), v.message, v.signature));
  // Sets y to 2^255 - 1, which is not below the field prime.
  EXPECT_FALSE(verify(std::string(32, '\xFF'), v.message, v.signature));
  // S + L names the same scalar; only the reduced form is a valid signature.
  std::string s = v.signature.substr(32);
  static constexpr unsigned char kOrder[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Adds the order byte by byte from the low end: 20 + ed is 10d in hex, which stores 0d and
  // carries 1.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(s[i]) + kOrder[i] + carry;
    s[i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // Both numbers are below 2^253, so the sum must fit in 32 bytes.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify(v.publicKey, v.message, v.signature.substr(0, 32) + s));
}

}  // namespace
}  // namespace velkoran::protocol::crypto::ed25519
