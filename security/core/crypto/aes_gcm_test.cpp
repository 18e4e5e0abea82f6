/*
 * Checks AES-256-GCM sealing and opening against published vectors, then checks what must be
 * refused. One vector with associated data serves as the starting point for the altered inputs,
 * each of which changes a single argument. Sealing is also tried with keys of the wrong length.
 */
#include "security/core/crypto/aes_gcm.hpp"

#include <gtest/gtest.h>

#include "security/core/crypto/vectors_test.hpp"
#include "security/core/protocol.hpp"

namespace velkoran::protocol::crypto {
namespace {

using vectors::fromHex;

struct Vector {
  int number;
  std::string key, nonce, plain, aad, sealed;  // sealed: ciphertext || tag
};

// The AES-256 cases of McGrew and Viega's GCM paper (13 to 16): no text, one
// block of zeros, four whole blocks, and 60 bytes with associated data.
std::vector<Vector> mcGrewViega() {
  const std::string k = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string iv = fromHex("cafebabefacedbaddecaf888");
  const std::string p = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string c = fromHex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
  // Case 16 can reuse the first 60 bytes of case 15's ciphertext, because GCM encrypts in counter
  // mode and a shorter text only cuts the stream short. Its tag differs, as it also covers the aad
  // and the lengths.
  return {
      {13, std::string(32, '\0'), std::string(12, '\0'), "", "",
       fromHex("530f8afbc74536b9a963b4f1c4cb738b")},
      {14, std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       fromHex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      {15, k, iv, p, "", c + fromHex("b094dac5d93471bdec1a502270e3cc6c")},
      {16, k, iv, p.substr(0, 60), fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       c.substr(0, 60) + fromHex("76fc6ece0f4e1768cddf8853bb2d551b")},
  };
}

TEST(AesGcm, McGrewViegaVectorsSealAndOpen) {
  for (const Vector& v : mcGrewViega()) {
    // A refused seal becomes an empty string here, so it shows up as a mismatch under the vector's
    // number and does not throw.
    EXPECT_EQ(hex(sealAes256Gcm(v.key, v.nonce, v.plain, v.aad).value_or("")), hex(v.sealed))
        << v.number;
    EXPECT_EQ(openAes256Gcm(v.key, v.nonce, v.sealed, v.aad), v.plain) << v.number;
  }
}

// Whatever of the sealed text or its context changes, the tag no longer
// proves it and nothing is opened.
TEST(AesGcm, OpenRefusesWhatTheTagDoesNotProve) {
  // Index 3 is case 16, the vector with associated data, which the aad cases below need.
  const Vector v = mcGrewViega()[3];
  // The untouched input must open first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(openAes256Gcm(v.key, v.nonce, v.sealed, v.aad));
  // Takes the string by value, so v stays intact for the other cases.
  const auto flipped = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    std::string name;
    std::string key, nonce, sealed, aad;
  };
  // 76 sealed bytes less the 16-byte tag put the tag at offset 60.
  const std::size_t tagAt = v.sealed.size() - kAesGcmTagBytes;
  // The lengths reach different checks. The 60 bytes without their tag are still long enough, so
  // their last 16 are taken as a tag and fail the comparison, while the 15-byte input is refused
  // by its length before a cipher is opened.
  const Case cases[] = {
      {"tag bit", v.key, v.nonce, flipped(v.sealed, v.sealed.size() - 1), v.aad},
      {"tag cut short", v.key, v.nonce, v.sealed.substr(0, v.sealed.size() - 1), v.aad},
      {"ciphertext bit", v.key, v.nonce, flipped(v.sealed, 0), v.aad},
      {"ciphertext without its tag", v.key, v.nonce, v.sealed.substr(0, tagAt), v.aad},
      {"tag alone", v.key, v.nonce, v.sealed.substr(tagAt), v.aad},
      {"shorter than a tag", v.key, v.nonce, v.sealed.substr(0, kAesGcmTagBytes - 1), v.aad},
      {"other aad", v.key, v.nonce, v.sealed, flipped(v.aad, 0)},
      {"aad left out", v.key, v.nonce, v.sealed, ""},
      {"other nonce", v.key, flipped(v.nonce, 11), v.sealed, v.aad},
      {"other key", flipped(v.key, 31), v.nonce, v.sealed, v.aad},
      {"AES-128 key", v.key.substr(0, 16), v.nonce, v.sealed, v.aad},
  };
  for (const Case& c : cases)
    EXPECT_EQ(openAes256Gcm(c.key, c.nonce, c.sealed, c.aad), std::nullopt) << c.name;
}

TEST(AesGcm, SealRefusesAKeyOfAnotherSize) {
  // 16 bytes would be a valid AES-128 key, so this size shows that the function insists on
  // AES-256; 31 and 33 lie on either side of the right length.
  for (const std::size_t size : {std::size_t{16}, std::size_t{31}, std::size_t{33}})
    EXPECT_EQ(sealAes256Gcm(std::string(size, 'k'), std::string(12, 'n'), "text", ""), std::nullopt)
        << size;
}

}  // namespace
}  // namespace velkoran::protocol::crypto
