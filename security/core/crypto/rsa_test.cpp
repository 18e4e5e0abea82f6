#include "security/core/crypto/rsa.hpp"

#include <gtest/gtest.h>

#include "security/core/crypto/rsa_signer_test.hpp"
#include "security/core/crypto/vectors_test.hpp"

namespace velkoran::protocol::crypto {
namespace {

using namespace rsa_signer;
using Fault = RsaPublicKey::Fault;

// Small, so that the tests that sign many times are quick.
const SigningKey& smallSigner() {
  static const SigningKey key(1024);
  return key;
}

const RsaPublicKey& smallKey() {
  static const RsaPublicKey key = RsaPublicKey::fromPem(smallSigner().publicPem()).value();
  return key;
}

// A key and signature from another implementation, so that the reader and
// the verifier answer for the standard and not only for the tests' signer.
TEST(RsaPublicKey, VerifiesASignatureMadeByOpenSsl) {
  const json::Value v = vectors::readTestData("rsa_pkcs1_sha256.json");
  const auto key = RsaPublicKey::fromPem(v["public_key_pem"].get<std::string>());
  ASSERT_TRUE(key) << key.error().what;
  EXPECT_EQ(key->modulus().size(), 256u);
  EXPECT_EQ(key->exponent(), std::string("\x01\x00\x01", 3));
  const std::string message = v["message"];
  const std::string signature = vectors::fromHex(v["signature"].get<std::string>());
  EXPECT_TRUE(key->verify(message, signature));
  EXPECT_FALSE(key->verify(message + " ", signature));
}

TEST(RsaPublicKey, ReadsTheSubjectPublicKeyInfoItWasGiven) {
  for (const std::string_view eol : {"\n", "\r\n"}) {
    const auto key = RsaPublicKey::fromPem(
        "comment before\n" + pem(rsaSpki(smallSigner().n(), smallSigner().e()), "PUBLIC KEY", eol));
    ASSERT_TRUE(key) << key.error().what;
    EXPECT_EQ(key->modulus(), smallSigner().n());
    EXPECT_EQ(key->exponent(), smallSigner().e());
  }
}

TEST(RsaPublicKey, Refusals) {
  const std::string& n = smallSigner().n();
  const std::string e = smallSigner().e();
  const std::string good = rsaSpki(n, e);
  const std::string rsaKey = tlv(0x30, derInteger(n) + derInteger(e));
  // id-ecPublicKey on prime256v1 with an uncompressed point.
  const std::string ecAlg =
      tlv(0x06, "\x2a\x86\x48\xce\x3d\x02\x01") + tlv(0x06, "\x2a\x86\x48\xce\x3d\x03\x01\x07");
  const std::string ecPoint = "\x04" + std::string(64, '\x11');
  struct Case {
    std::string name;
    std::string pem;
    Fault fault;
  };
  const Case cases[] = {
      {"empty", "", Fault::kNoPem},
      {"no PEM block", "MIIBojANBgkqhkiG9w0BAQEFAAOCAY8A", Fault::kNoPem},
      {"no END line", "-----BEGIN PUBLIC KEY-----\nMIIB\n", Fault::kNoPem},
      {"END of another label", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n",
       Fault::kNoPem},
      {"EC key", pem(spki(ecAlg, ecPoint)), Fault::kNotRsa},
      {"Ed25519 key", pem(spki(tlv(0x06, "\x2b\x65\x70"), std::string(32, '\x22'))),
       Fault::kNotRsa},
      {"garbage DER", pem("not a key at all"), Fault::kMalformed},
      {"body not base64", "-----BEGIN PUBLIC KEY-----\n%%%%\n-----END PUBLIC KEY-----\n",
       Fault::kMalformed},
      {"PKCS#1 block", pem(rsaKey, "RSA PUBLIC KEY"), Fault::kMalformed},
      {"bare RSAPublicKey", pem(rsaKey), Fault::kMalformed},
      {"truncated", pem(good.substr(0, good.size() - 1)), Fault::kMalformed},
      {"trailing byte", pem(good + std::string(1, '\0')), Fault::kMalformed},
      {"RSA without NULL parameters", pem(spki(kRsaOid, rsaKey)), Fault::kMalformed},
      {"bits with unused bits",
       pem(tlv(0x30, tlv(0x30, kRsaOid + kDerNull) + tlv(0x03, "\x01" + rsaKey))),
       Fault::kMalformed},
      {"negative modulus", pem(spki(kRsaOid + kDerNull, tlv(0x30, tlv(0x02, n) + derInteger(e)))),
       Fault::kMalformed},
      {"modulus with a needless zero",
       pem(spki(kRsaOid + kDerNull,
                tlv(0x30, tlv(0x02, std::string(2, '\0') + n) + derInteger(e)))),
       Fault::kMalformed},
      {"zero exponent",
       pem(spki(kRsaOid + kDerNull, tlv(0x30, derInteger(n) + tlv(0x02, std::string(1, '\0'))))),
       Fault::kMalformed},
      {"third integer",
       pem(spki(kRsaOid + kDerNull, tlv(0x30, derInteger(n) + derInteger(e) + derInteger(e)))),
       Fault::kMalformed},
      {"long form for a short length", pem("\x30\x81\x03\x02\x01\x01"), Fault::kMalformed},
      {"indefinite length", pem(std::string("\x30\x80\x02\x01\x01\x00\x00", 7)), Fault::kMalformed},
  };
  for (const auto& c : cases) {
    const auto key = RsaPublicKey::fromPem(c.pem);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().fault, c.fault) << c.name << ": " << key.error().what;
    // A malformed key says what could not be read; the other two say nothing more.
    EXPECT_EQ(key.error().what.empty(), c.fault != Fault::kMalformed) << c.name;
  }
}

// The signature covers the message under this key, at the modulus's length.
TEST(RsaPublicKey, SignatureRefusals) {
  const std::string message = "release payload";
  const std::string signature = smallSigner().sign(message);
  ASSERT_TRUE(smallKey().verify(message, signature));
  std::string flipped = signature;
  flipped[flipped.size() / 2] ^= 0x01;
  const SigningKey other(1024);
  struct Case {
    std::string name;
    std::string message, signature;
  };
  const Case cases[] = {
      {"one bit changed", message, flipped},
      {"another message", message + ".", signature},
      {"signed by another key", message, other.sign(message)},
      {"one byte short", message, signature.substr(1)},
      {"one byte long", message, std::string(1, '\0') + signature},
      {"empty", message, ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(smallKey().verify(c.message, c.signature)) << c.name;
}

// s + n is s modulo n: a verifier that reduces the signature first takes it as
// a second signature of the same message.
TEST(RsaPublicKey, SignatureNotBelowTheModulusIsRefused) {
  const std::string& n = smallSigner().n();
  for (int variant = 0;; ++variant) {
    ASSERT_LT(variant, 100'000) << "no signature fits below 2^bits - n";
    const std::string message = "release " + std::to_string(variant);
    const std::string s = smallSigner().sign(message);
    std::string sum(s.size(), '\0');
    unsigned carry = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
      carry += static_cast<unsigned char>(s[i]) + static_cast<unsigned char>(n[i]);
      sum[i] = static_cast<char>(carry & 0xff);
      carry >>= 8;
    }
    if (carry) continue;  // s + n is longer than the modulus
    EXPECT_TRUE(smallKey().verify(message, s));
    EXPECT_FALSE(smallKey().verify(message, sum));
    return;
  }
}

}  // namespace
}  // namespace velkoran::protocol::crypto
