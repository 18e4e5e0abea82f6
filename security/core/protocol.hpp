// The authority library: strict JSON, canonical text and signed bodies.
//
// Refusals are Error{ErrorKind::kRejected, code}; the codes below reach the
// relay unchanged, so they are part of the wire contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/crypto/sha256.hpp"
#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "security/core/record.hpp"

namespace velkoran::protocol {

using json::kDuplicateKey;
using json::kInvalidJson;
using json::kInvalidSchema;
using json::kJsonLimits;
using json::kTrailingJson;
inline constexpr std::string_view kOversize = "oversize";
inline constexpr std::string_view kInvalidEncoding = "invalid_encoding";
inline constexpr std::string_view kInvalidSigner = "invalid_signer";
inline constexpr std::string_view kInvalidBody = "invalid_body";
inline constexpr std::string_view kSignerFailed = "signer_failed";
inline constexpr std::string_view kBadSignature = "bad_signature";
inline constexpr std::string_view kDesktopRequestDenied = "desktop_request_denied";

using json::rejected;
bool isRejected(const Error& error, std::string_view code);

// 1 to 100 characters of A-Z, a-z, 0-9, "_" and "-".
bool isIdentifier(std::string_view text);

using json::canonical;
using json::exactFields;
using json::strict;

inline constexpr std::size_t kMaxBase64 = 262144;
inline constexpr std::size_t kMaxSignedBody = 131072;

// Canonical standard base64 only; `length` >= 0 demands that many bytes.
// Refusals: "oversize", "invalid_encoding".
Result<std::string> decode(std::string_view text, std::int64_t length = -1);
std::string encode(std::string_view bytes);

// Unpadded URL-safe base64. Decoding accepts only the one canonical spelling
// (no padding, no standard-alphabet characters, zero trailing bits) and
// refuses anything else with "invalid_encoding".
std::string encodeRaw(std::string_view bytes);
Result<std::string> decodeRaw(std::string_view text);

// The bytes as lowercase hexadecimal, high nibble first.
std::string hex(std::string_view bytes);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string hash(std::string_view bytes);

// SHA-256 fed piece by piece, for content too large to hold at once; Finish
// gives what Hash gives for all pieces joined.
class Hasher {
 public:
  void update(std::string_view bytes) { sha_.update(bytes); }
  std::string finish() { return hex(sha_.finish()); }

 private:
  crypto::Sha256Hasher sha_;
};

// Something that signs with Ed25519 (pure form) under its public key.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string publicKey() const = 0;  // raw bytes
  virtual Result<std::string> signMessage(std::string_view message) const = 0;  // raw 64 bytes
};

// An Ed25519 private key held in memory: the 32-byte seed and the public key
// derived from it.
class Ed25519PrivateKey final : public Signer {
 public:
  // The RFC 8032 64-byte form, seed then public key. A public half that does
  // not belong to the seed is refused ("invalid_signer"): signing under a
  // wrong public key would produce signatures that leak the seed.
  static Result<Ed25519PrivateKey> fromBytes(std::string_view key);
  static Result<Ed25519PrivateKey> fromSeed(std::string_view seed);
  static Result<Ed25519PrivateKey> generate();

  Ed25519PrivateKey(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey(Ed25519PrivateKey&&) = default;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) = default;
  ~Ed25519PrivateKey() override;

  std::string publicKey() const override { return public_; }
  Result<std::string> signMessage(std::string_view message) const override;
  std::string bytes() const { return seed_ + public_; }  // the 64-byte form

 private:
  Ed25519PrivateKey(std::string seed, std::string publicKey)
      : seed_(std::move(seed)), public_(std::move(publicKey)) {}
  std::string seed_;
  std::string public_;
};

// RFC 8032 verification; a signature whose S is not below the group order
// is refused (no malleable second form).
bool verifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// A signed body: base64 of the canonical text and of its signature.
struct Signed {
  std::string body;
  std::string signature;
  static constexpr auto fields() {
    return json::fields(json::field("body", &Signed::body),
                        json::field("signature", &Signed::signature));
  }
  bool operator==(const Signed&) const = default;
};

struct Request {
  Signed grant;
  Signed command;
  static constexpr auto fields() {
    return json::fields(json::field("grant", &Request::grant),
                        json::field("command", &Request::command));
  }
};

struct Grant {
  std::int64_t version = 0;
  std::string kind;
  std::string network;
  std::string id;
  std::uint64_t revision = 0;
  std::string subject;
  std::string subjectKey;
  std::string target;
  std::optional<std::vector<std::string>> actions;
  std::optional<std::vector<std::string>> resources;
  std::int64_t notBefore = 0;
  std::int64_t expires = 0;
  static constexpr auto fields() {
    return json::fields(
        json::field("version", &Grant::version), json::field("kind", &Grant::kind),
        json::field("network", &Grant::network), json::field("id", &Grant::id),
        json::field("revision", &Grant::revision), json::field("subject", &Grant::subject),
        json::field("subject_key", &Grant::subjectKey), json::field("target", &Grant::target),
        json::field("actions", &Grant::actions), json::field("resources", &Grant::resources),
        json::field("not_before", &Grant::notBefore), json::field("expires", &Grant::expires));
  }
};

struct Command {
  std::int64_t version = 0;
  std::string kind;
  std::string network;
  std::string id;
  std::string subject;
  std::string target;
  std::string grantId;
  std::uint64_t grantRevision = 0;
  std::string action;
  std::string resource;
  std::uint64_t epoch = 0;
  std::int64_t issued = 0;
  std::int64_t expires = 0;
  std::string payloadHash;
  static constexpr auto fields() {
    return json::fields(
        json::field("version", &Command::version), json::field("kind", &Command::kind),
        json::field("network", &Command::network), json::field("id", &Command::id),
        json::field("subject", &Command::subject), json::field("target", &Command::target),
        json::field("grant_id", &Command::grantId),
        json::field("grant_revision", &Command::grantRevision),
        json::field("action", &Command::action), json::field("resource", &Command::resource),
        json::field("epoch", &Command::epoch), json::field("issued", &Command::issued),
        json::field("expires", &Command::expires),
        json::field("payload_hash", &Command::payloadHash));
  }
};

namespace detail {
// Signs a canonical text (or the failure to produce one) in the documented
// order of checks: signer key, body, signature, self-verification.
Result<Signed> signText(const Result<std::string>& text, const Signer& signer);
// Body bytes once encodings and the signature are good.
Result<std::string> openBody(std::string_view body, std::string_view signature,
                             std::string_view publicKey);
Result<std::string> verifyBody(std::string_view body, std::string_view signature,
                               std::string_view publicKey);
}  // namespace detail

// The canonical text of value, signed; both returned in base64.
// Refusals: "invalid_signer", "invalid_body", "signer_failed".
template <class T>
Result<Signed> signWith(const T& value, const Signer& signer) {
  return detail::signText(canonical(value), signer);
}

// `key` is the 64-byte private key (seed, public key).
template <class T>
Result<Signed> sign(const T& value, std::string_view key) {
  auto signer = Ed25519PrivateKey::fromBytes(key);
  if (!signer) return std::unexpected(signer.error());
  return signWith(value, *signer);
}

// A received signed body: encodings, then signature, then strict decoding.
// Refusals: "oversize", "invalid_encoding", "bad_signature", Strict's codes.
template <class T>
Status openSigned(std::string_view body, std::string_view signature, std::string_view publicKey,
                  T& target) {
  auto bytes = detail::openBody(body, signature, publicKey);
  if (!bytes) return std::unexpected(bytes.error());
  return strict(*bytes, target);
}

// The client's variant for owner grants, with plain failure texts ("invalid
// signed body", "invalid signer", "signature denied"); Strict's refusals pass
// through unchanged. Line breaks inside the base64 texts are ignored.
template <class T>
Status verifySigned(std::string_view body, std::string_view signature, std::string_view publicKey,
                    T& target) {
  auto bytes = detail::verifyBody(body, signature, publicKey);
  if (!bytes) return std::unexpected(bytes.error());
  return strict(*bytes, target);
}

}  // namespace velkoran::protocol
