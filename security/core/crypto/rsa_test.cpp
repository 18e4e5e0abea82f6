#include "security/core/crypto/rsa.hpp"

#include <gtest/gtest.h>

#include "security/core/crypto/rsa_signer_test.hpp"
#include "security/core/crypto/vectors_test.hpp"

namespace velkoran::protocol::crypto {
namespace {

using namespace rsa_signer;
using Fault = RsaPublicKey::Fault;

// Small, so that the tests that sign many times are quick.
const SigningKey& SmallSigner() {
  static const SigningKey key(1024);
  return key;
}

const RsaPublicKey& SmallKey() {
  static const RsaPublicKey key = RsaPublicKey::FromPem(SmallSigner().PublicPem()).value();
  return key;
}

// A key and signature from another implementation, so that the reader and
// the verifier answer for the standard and not only for the tests' signer.
TEST(RsaPublicKey, VerifiesASignatureMadeByOpenSsl) {
  const json::Value v = vectors::ReadTestData("rsa_pkcs1_sha256.json");
  const auto key = RsaPublicKey::FromPem(v["public_key_pem"].get<std::string>());
  ASSERT_TRUE(key) << key.error().what;
  EXPECT_EQ(key->modulus().size(), 256u);
  EXPECT_EQ(key->exponent(), std::string("\x01\x00\x01", 3));
  const std::string message = v["message"];
  const std::string signature = vectors::FromHex(v["signature"].get<std::string>());
  EXPECT_TRUE(key->Verify(message, signature));
  EXPECT_FALSE(key->Verify(message + " ", signature));
}

TEST(RsaPublicKey, ReadsTheSubjectPublicKeyInfoItWasGiven) {
  for (const std::string_view eol : {"\n", "\r\n"}) {
    const auto key = RsaPublicKey::FromPem(
        "comment before\n" + Pem(RsaSpki(SmallSigner().n(), SmallSigner().e()), "PUBLIC KEY", eol));
    ASSERT_TRUE(key) << key.error().what;
    EXPECT_EQ(key->modulus(), SmallSigner().n());
    EXPECT_EQ(key->exponent(), SmallSigner().e());
  }
}

TEST(RsaPublicKey, Refusals) {
  const std::string& n = SmallSigner().n();
  const std::string e = SmallSigner().e();
  const std::string good = RsaSpki(n, e);
  const std::string rsaKey = Tlv(0x30, DerInteger(n) + DerInteger(e));
  // id-ecPublicKey on prime256v1 with an uncompressed point.
  const std::string ecAlg =
      Tlv(0x06, "\x2a\x86\x48\xce\x3d\x02\x01") + Tlv(0x06, "\x2a\x86\x48\xce\x3d\x03\x01\x07");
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
      {"EC key", Pem(Spki(ecAlg, ecPoint)), Fault::kNotRsa},
      {"Ed25519 key", Pem(Spki(Tlv(0x06, "\x2b\x65\x70"), std::string(32, '\x22'))),
       Fault::kNotRsa},
      {"garbage DER", Pem("not a key at all"), Fault::kMalformed},
      {"body not base64", "-----BEGIN PUBLIC KEY-----\n%%%%\n-----END PUBLIC KEY-----\n",
       Fault::kMalformed},
      {"PKCS#1 block", Pem(rsaKey, "RSA PUBLIC KEY"), Fault::kMalformed},
      {"bare RSAPublicKey", Pem(rsaKey), Fault::kMalformed},
      {"truncated", Pem(good.substr(0, good.size() - 1)), Fault::kMalformed},
      {"trailing byte", Pem(good + std::string(1, '\0')), Fault::kMalformed},
      {"RSA without NULL parameters", Pem(Spki(kRsaOid, rsaKey)), Fault::kMalformed},
      {"bits with unused bits",
       Pem(Tlv(0x30, Tlv(0x30, kRsaOid + kDerNull) + Tlv(0x03, "\x01" + rsaKey))),
       Fault::kMalformed},
      {"negative modulus", Pem(Spki(kRsaOid + kDerNull, Tlv(0x30, Tlv(0x02, n) + DerInteger(e)))),
       Fault::kMalformed},
      {"modulus with a needless zero",
       Pem(Spki(kRsaOid + kDerNull,
                Tlv(0x30, Tlv(0x02, std::string(2, '\0') + n) + DerInteger(e)))),
       Fault::kMalformed},
      {"zero exponent",
       Pem(Spki(kRsaOid + kDerNull, Tlv(0x30, DerInteger(n) + Tlv(0x02, std::string(1, '\0'))))),
       Fault::kMalformed},
      {"third integer",
       Pem(Spki(kRsaOid + kDerNull, Tlv(0x30, DerInteger(n) + DerInteger(e) + DerInteger(e)))),
       Fault::kMalformed},
      {"long form for a short length", Pem("\x30\x81\x03\x02\x01\x01"), Fault::kMalformed},
      {"indefinite length", Pem(std::string("\x30\x80\x02\x01\x01\x00\x00", 7)), Fault::kMalformed},
  };
  for (const auto& c : cases) {
    const auto key = RsaPublicKey::FromPem(c.pem);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().fault, c.fault) << c.name << ": " << key.error().what;
    // A malformed key says what could not be read; the other two say nothing more.
    EXPECT_EQ(key.error().what.empty(), c.fault != Fault::kMalformed) << c.name;
  }
}

// The signature covers the message under this key, at the modulus's length.
TEST(RsaPublicKey, SignatureRefusals) {
  const std::string message = "release payload";
  const std::string signature = SmallSigner().Sign(message);
  ASSERT_TRUE(SmallKey().Verify(message, signature));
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
      {"signed by another key", message, other.Sign(message)},
      {"one byte short", message, signature.substr(1)},
      {"one byte long", message, std::string(1, '\0') + signature},
      {"empty", message, ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(SmallKey().Verify(c.message, c.signature)) << c.name;
}

// s + n is s modulo n: a verifier that reduces the signature first takes it as
// a second signature of the same message.
TEST(RsaPublicKey, SignatureNotBelowTheModulusIsRefused) {
  const std::string& n = SmallSigner().n();
  for (int variant = 0;; ++variant) {
    ASSERT_LT(variant, 100'000) << "no signature fits below 2^bits - n";
    const std::string message = "release " + std::to_string(variant);
    const std::string s = SmallSigner().Sign(message);
    std::string sum(s.size(), '\0');
    unsigned carry = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
      carry += static_cast<unsigned char>(s[i]) + static_cast<unsigned char>(n[i]);
      sum[i] = static_cast<char>(carry & 0xff);
      carry >>= 8;
    }
    if (carry) continue;  // s + n is longer than the modulus
    EXPECT_TRUE(SmallKey().Verify(message, s));
    EXPECT_FALSE(SmallKey().Verify(message, sum));
    return;
  }
}

}  // namespace
}  // namespace velkoran::protocol::crypto
