/*
 * Checks the encodings, key forms and signed bodies of the protocol library, with attention to
 * which refusal wins when several could apply. Most refusals are compared by their text, with an
 * empty string standing for success, so good and bad inputs can share one table. The signing tests
 * share a fixture with a key from a fixed seed, which makes their signatures repeatable. Bodies
 * that the normal signing path would not produce are signed as raw text, and a fake signer
 * supplies faulty keys and signatures.
 */
#include "security/core/protocol.hpp"

#include <gtest/gtest.h>

namespace velkoran::protocol {
namespace {

template <class T>
std::string code(const Result<T>& r) {
  // Success becomes an empty string, which lets table rows expect "" for accepted input.
  return r ? std::string() : r.error().text;
}

// SHA-256 itself is tested with the crypto folder; here only its hex form.
TEST(Hash, IsTheLowercaseHexOfSha256) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(hash("abc"), abc);
  Hasher hasher;
  // The split into "a" and "bc" shows that piece boundaries do not affect the digest.
  hasher.update("a");
  hasher.update("bc");
  EXPECT_EQ(hasher.finish(), abc);
}

TEST(Identifier, AcceptsOnlyTheAlphabetAndLength) {
  EXPECT_TRUE(isIdentifier("a"));
  EXPECT_TRUE(isIdentifier("Az09_-"));
  EXPECT_TRUE(isIdentifier(std::string(100, 'x')));
  // The embedded null needs the explicit length 3; without it the string would end at "a", which
  // is a valid identifier. The neighbouring lengths 100 and 101 pin the upper limit.
  for (std::string bad : {std::string(), std::string(101, 'x'), std::string("a b"),
                          std::string("a.b"), std::string("a/b"), std::string("\xC3\xA9"),
                          std::string("a\0b", 3), std::string("a\n")})
    EXPECT_FALSE(isIdentifier(bad)) << bad;
}

TEST(Decode, CanonicalStandardBase64Only) {
  struct Case {
    std::string text;
    std::int64_t length;
    std::string_view code;
  };
  // 48 bytes fill 16 groups of three, giving 64 characters without padding. The rows that demand
  // 64 and 48 then show that the length counts decoded bytes, not characters.
  const std::string b64of48 = encode(std::string(48, 'k'));
  ASSERT_EQ(b64of48.size(), 64u);
  // 262144 is a multiple of four, so that many characters form a complete base64 text exactly at
  // the limit. The row of exclamation marks breaks the size, alphabet and length rules at once,
  // and must report the size.
  const Case cases[] = {
      {"Zm9v", -1, ""},
      {"Zm9v", 3, ""},
      {"Zm9v", 2, kInvalidEncoding},
      {"", -1, ""},
      {"", 0, ""},
      {"Zm8", -1, kInvalidEncoding},       // padding missing
      {"Zm9v\nYmFy", -1, kInvalidEncoding},  // line break
      {"Zm9vYmFy\r\n", -1, kInvalidEncoding},
      {"Zm9=", -1, kInvalidEncoding},      // nonzero trailing bits
      {"Zh==", -1, kInvalidEncoding},
      {"Zm-_", -1, kInvalidEncoding},      // URL-safe alphabet
      {b64of48, 64, kInvalidEncoding},
      {b64of48, 48, ""},
      {std::string(262144, 'A'), -1, ""},
      {std::string(262145, 'A'), -1, kOversize},
      {std::string(262145, '!'), 3, kOversize},  // size is checked first
  };
  // Only the first 16 characters are printed, since some rows hold over 262,000.
  for (const Case& c : cases)
    EXPECT_EQ(code(decode(c.text, c.length)), c.code) << c.text.substr(0, 16) << " " << c.length;
  EXPECT_EQ(decode("Zm9v").value(), "foo");
}

TEST(RawBase64, UnpaddedUrlSafeInItsOneSpelling) {
  // The explicit length keeps the zero byte, where a plain literal would stop. These bytes are
  // +/8AAQ== in standard base64, so both replaced characters and the dropped padding are
  // exercised.
  const std::string bytes("\xfb\xff\x00\x01", 4);
  EXPECT_EQ(encodeRaw(bytes), "-_8AAQ");
  EXPECT_EQ(decodeRaw("-_8AAQ").value(), bytes);
  // 32 bytes take 44 characters with one padding sign, hence 43 without it.
  EXPECT_EQ(encodeRaw(std::string(32, 'k')).size(), 43u);
  // In turn: padding, the standard alphabet, a set trailing bit (R where Q is canonical), a lone
  // character holding only 6 bits, and a space.
  for (const char* bad : {"-_8AAQ==", "+/8AAQ", "-_8AAR", "A", "-_8A AQ"}) {
    const auto decoded = decodeRaw(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_TRUE(isRejected(decoded.error(), kInvalidEncoding)) << bad;
  }
}

// --- Ed25519 keys (the curve itself is tested with the crypto folder) ---------------

TEST(Ed25519, KeyFormsAreChecked) {
  const std::string seed(32, '\x01');
  const auto key = Ed25519PrivateKey::fromSeed(seed).value();
  // The 64-byte form is the seed followed by the public key, and fromBytes must accept it back.
  EXPECT_EQ(key.bytes(), seed + key.publicKey());
  EXPECT_TRUE(Ed25519PrivateKey::fromBytes(key.bytes()));
  EXPECT_EQ(code(Ed25519PrivateKey::fromBytes(seed)), kInvalidSigner);
  EXPECT_EQ(code(Ed25519PrivateKey::fromSeed(seed + "x")), kInvalidSigner);
  // A public half that is not the seed's own.
  const auto other = Ed25519PrivateKey::fromSeed(std::string(32, '\x02')).value();
  // Both halves are valid on their own and the length is right, so only the comparison with the
  // derived public key can refuse this.
  EXPECT_EQ(code(Ed25519PrivateKey::fromBytes(seed + other.publicKey())), kInvalidSigner);
  auto a = Ed25519PrivateKey::generate();
  auto b = Ed25519PrivateKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey(), b->publicKey());
  EXPECT_TRUE(Ed25519PrivateKey::fromBytes(a->bytes()));
}

// --- signing and opening -----------------------------------------------------------

class SignedBodies : public ::testing::Test {
 protected:
  SignedBodies() : key_(Ed25519PrivateKey::fromSeed(std::string(32, '\x07')).value()) {}

  Grant sampleGrant() const {
    Grant g;
    g.version = 1;
    g.kind = "grant";
    g.network = "net-1";
    g.id = "g-1";
    g.revision = 3;
    g.subject = "dev";
    g.subjectKey = encode(std::string(32, 'k'));
    g.target = "main";
    g.actions = std::vector<std::string>{"agent.turn.start"};
    g.resources = std::vector<std::string>{"ai-workspace"};
    g.notBefore = 1700000000;
    g.expires = 1800000000;
    return g;
  }

  // A body of any text signed by key_, for texts Sign would not produce.
  Signed signRaw(std::string_view text) const {
    // The text skips canonical(), so repeated or unknown keys can sit under a valid signature. The
    // signature covers the text itself, not its base64 form.
    return {encode(text), encode(key_.signMessage(text).value())};
  }

  std::string publicKey() const { return encode(key_.publicKey()); }

  Ed25519PrivateKey key_;
};

TEST_F(SignedBodies, SignThenOpenGivesTheValueBack) {
  auto signed_ = sign(sampleGrant(), key_.bytes());
  ASSERT_TRUE(signed_);
  EXPECT_EQ(decode(signed_->body).value(), canonical(sampleGrant()).value());
  Grant back;
  ASSERT_TRUE(openSigned(signed_->body, signed_->signature, publicKey(), back));
  // Grant has no equality operator, so the canonical texts are compared instead.
  EXPECT_EQ(canonical(back).value(), canonical(sampleGrant()).value());
  Grant viaClient;
  ASSERT_TRUE(verifySigned(signed_->body, signed_->signature, publicKey(), viaClient));
  EXPECT_EQ(viaClient.revision, 3u);
  // Ed25519 is deterministic: the same value signs to the same bytes.
  EXPECT_EQ(signWith(sampleGrant(), key_).value(), *signed_);
}

TEST_F(SignedBodies, BodiesBeyondSixtyFourKilobytesSignAndOpen) {
  // The canonical text is 100,002 bytes with its quotes: above 65,536 and still below the signing
  // limit of 131,072.
  const json::Value big = std::string(100000, 'b');
  auto signed_ = sign(big, key_.bytes());
  ASSERT_TRUE(signed_);
  json::Value back;
  ASSERT_TRUE(openSigned(signed_->body, signed_->signature, publicKey(), back));
  EXPECT_EQ(back, big);
  std::string other = decode(signed_->body).value();
  // The changed byte lies past offset 65,536, so a signature covering only the first 64 KiB would
  // wrongly still verify.
  other[70000] = 'c';
  EXPECT_FALSE(verifyEd25519(key_.publicKey(), other, decode(signed_->signature).value()));
}

TEST_F(SignedBodies, SigningRefusals) {
  EXPECT_EQ(code(sign(sampleGrant(), key_.publicKey())), kInvalidSigner);  // 32 bytes
  json::Value big = std::string(131072 - 2, 'a');  // quotes make it 131,072 bytes
  EXPECT_TRUE(sign(big, key_.bytes()));
  // One more character gives 131,073 bytes with the quotes, the first size to be refused.
  big = std::string(131072 - 1, 'a');
  EXPECT_EQ(code(sign(big, key_.bytes())), kInvalidBody);
  // NaN has no JSON form, so canonical() fails and signText reports that failure as an invalid
  // body.
  EXPECT_EQ(code(sign(json::Value(std::nan("")), key_.bytes())), kInvalidBody);
}

// Signers that misbehave in each way the signing steps check.
class FakeSigner final : public Signer {
 public:
  FakeSigner(std::string publicKey, Result<std::string> signature)
      : publicKey_(std::move(publicKey)), signature_(std::move(signature)) {}
  std::string publicKey() const override { return publicKey_; }
  Result<std::string> signMessage(std::string_view) const override {
    // Counting calls lets a test prove that a refusal came before the signer was asked; the
    // counter is mutable because this method is const.
    ++calls;
    return signature_;
  }
  mutable int calls = 0;

 private:
  std::string publicKey_;
  Result<std::string> signature_;
};

TEST_F(SignedBodies, SignWithChecksTheSignerInOrder) {
  const Grant g = sampleGrant();
  const std::string good = key_.signMessage(canonical(g).value()).value();
  {
    // Dropping one byte leaves a 31-byte key. The signature is good, so the refusal can only come
    // from the key check, and the count of 0 shows that nothing was signed.
    FakeSigner s(key_.publicKey().substr(1), good);
    EXPECT_EQ(code(signWith(g, s)), kInvalidSigner);
    EXPECT_EQ(s.calls, 0);
  }
  {
    // The signer's own error text does not reach the caller; signText replaces it with its own
    // code.
    FakeSigner s(key_.publicKey(), fail("device key unavailable"));
    EXPECT_EQ(code(signWith(g, s)), kSignerFailed);
  }
  {
    std::string wrong = good;
    // Flipping one bit keeps the length at 64, so only the verification after signing can catch
    // it.
    wrong[5] = static_cast<char>(wrong[5] ^ 1);
    FakeSigner s(key_.publicKey(), wrong);
    EXPECT_EQ(code(signWith(g, s)), kSignerFailed);
  }
  {
    FakeSigner s(key_.publicKey(), good);
    auto out = signWith(g, s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->signature, encode(good));
  }
}

TEST_F(SignedBodies, OpenSignedChecksEncodingsThenSignatureThenSchema) {
  const Signed good = signRaw(R"({"body":"x","signature":"y"})");
  // Signed serves here as the schema to parse into, so "extra" is an unknown key. The signature
  // over it is genuine, which means the refusal must come from strict decoding.
  const Signed unknownKey = signRaw(R"({"body":"x","signature":"y","extra":1})");
  const Signed duplicate = signRaw(R"({"body":"x","body":"y"})");
  std::string flipped = decode(good.signature).value();
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  struct Case {
    std::string name, body, signature, key;
    std::string_view code;
  };
  // The text e30 is "{}" without its padding, so it fails as an encoding although its content
  // would be JSON. 262148 is the next multiple of four above the limit, which leaves size as the
  // only fault in that body.
  const Case cases[] = {
      {"good", good.body, good.signature, publicKey(), ""},
      {"unknown key under a good signature", unknownKey.body, unknownKey.signature, publicKey(),
       kInvalidSchema},
      {"repeated key under a good signature", duplicate.body, duplicate.signature, publicKey(),
       kDuplicateKey},
      {"tampered signature", good.body, encode(flipped), publicKey(), kBadSignature},
      {"other key", good.body, good.signature,
       encode(Ed25519PrivateKey::fromSeed(std::string(32, '\x08'))->publicKey()), kBadSignature},
      {"body not base64", "e30", good.signature, publicKey(), kInvalidEncoding},
      {"body too long", std::string(262148, 'A'), good.signature, publicKey(), kOversize},
      {"short signature", good.body, encode(std::string(63, 's')), publicKey(), kInvalidEncoding},
      {"short key", good.body, good.signature, encode(std::string(31, 'k')), kInvalidEncoding},
      {"body checked before signature", "e30", "bad", "bad", kInvalidEncoding},
      {"line break in body", good.body.substr(0, 8) + "\n" + good.body.substr(8), good.signature,
       publicKey(), kInvalidEncoding},
  };
  for (const Case& c : cases) {
    Signed target;
    const Status s = openSigned(c.body, c.signature, c.key, target);
    EXPECT_EQ(s ? std::string() : s.error().text, c.code) << c.name;
    if (!s) {
      // Every refusal on this path must be of the rejected kind, unlike the plain failures of
      // verifySigned.
      EXPECT_EQ(s.error().kind, ErrorKind::kRejected) << c.name;
    }
  }
}

TEST_F(SignedBodies, VerifySignedUsesItsOwnMessages) {
  const Signed good = signRaw(R"({"body":"x"})");
  const Signed unknownKey = signRaw(R"({"body":"x","extra":1})");
  // The same kind of break inside the body that openSigned refuses must be accepted here.
  const std::string broken = good.body.substr(0, 8) + "\r\n" + good.body.substr(8);
  struct Case {
    std::string name, body, signature, key, text;
    ErrorKind kind;
  };
  // The kind in the two successful rows is a filler, since it is compared only on failure. The
  // oversized body decodes to 262,145 bytes, one over the limit. In the row with "x" and "y" both
  // key and signature are bad, and the key must be reported.
  const Case cases[] = {
      {"good", good.body, good.signature, publicKey(), "", ErrorKind::kFailure},
      {"line breaks are ignored", broken, good.signature, publicKey(), "", ErrorKind::kFailure},
      {"body", "e30", good.signature, publicKey(), "invalid signed body", ErrorKind::kFailure},
      {"body too large", encode(std::string(262145, ' ')), good.signature, publicKey(),
       "invalid signed body", ErrorKind::kFailure},
      {"key", good.body, good.signature, encode("short"), "invalid signer", ErrorKind::kFailure},
      {"key before signature", good.body, "x", "y", "invalid signer", ErrorKind::kFailure},
      {"signature length", good.body, encode("short"), publicKey(), "signature denied",
       ErrorKind::kFailure},
      {"signature of another body", unknownKey.body, good.signature, publicKey(),
       "signature denied", ErrorKind::kFailure},
      {"schema refusal passes through", unknownKey.body, unknownKey.signature, publicKey(),
       std::string(kInvalidSchema), ErrorKind::kRejected},
  };
  for (const Case& c : cases) {
    Signed target;
    const Status s = verifySigned(c.body, c.signature, c.key, target);
    EXPECT_EQ(s ? std::string() : s.error().text, c.text) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().kind, c.kind) << c.name;
    }
  }
}

TEST_F(SignedBodies, RequestCarriesBothBodiesUnchanged) {
  Request request;
  request.grant = sign(sampleGrant(), key_.bytes()).value();
  Command command;
  command.version = 1;
  command.kind = "command";
  command.payloadHash = hash("payload");
  request.command = sign(command, key_.bytes()).value();
  // Each signed body travels as a base64 string inside the request, so encoding the outer object
  // cannot alter the signed bytes.
  const std::string text = canonical(request).value();
  Request back;
  ASSERT_TRUE(strict(text, back));
  EXPECT_EQ(back.grant, request.grant);
  EXPECT_EQ(back.command, request.command);
  Command opened;
  // Opening the command after the round trip shows that its signature still matches, and that a
  // command with most fields left at their defaults is accepted.
  ASSERT_TRUE(openSigned(back.command.body, back.command.signature, publicKey(), opened));
  EXPECT_EQ(opened.payloadHash, hash("payload"));
}

}  // namespace
}  // namespace velkoran::protocol
