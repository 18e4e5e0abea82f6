// The signed release manifest: the envelope as the update channel serves it,
// the release it carries, the release key and the one check of all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "security/core/crypto/rsa.hpp"
#include "security/core/error.hpp"
#include "security/core/record.hpp"

namespace velkoran::release {

// An envelope, whether downloaded or read from release-signed.json.
inline constexpr std::size_t kMaxEnvelopeBytes = 2'097'152;
// How far ahead of now a release may expire, in seconds (90 days).
inline constexpr std::int64_t kReleaseWindowSeconds = 7'776'000;
// The release archive, and the two program files together.
inline constexpr std::int64_t kMaxArchiveBytes = 67'108'864;
inline constexpr std::int64_t kMinProgramFileBytes = 65'536;
inline constexpr std::int64_t kMaxProgramFileBytes = 33'554'432;
inline constexpr std::int64_t kLowestMinBuild = 3;

inline constexpr std::string_view kClientFile = "VELKORAN-Win7.exe";
inline constexpr std::string_view kLauncherFile = "VELKORAN-Win7-ADMIN.exe";

// The messages of VerifyRelease and of the release key.
namespace message {
inline constexpr std::string_view kManifestTooLarge = "manifest too large";
inline constexpr std::string_view kInvalidManifest = "invalid manifest";
inline constexpr std::string_view kTrailingManifest = "trailing manifest data";
inline constexpr std::string_view kInvalidBase64 = "invalid base64 data";
inline constexpr std::string_view kSignatureRejected = "release signature rejected";
inline constexpr std::string_view kInvalidRelease = "invalid release fields";
inline constexpr std::string_view kTrailingSigned = "trailing signed data";
inline constexpr std::string_view kIncompatible = "incompatible or expired release";
inline constexpr std::string_view kOriginRejected = "release origin rejected";
inline constexpr std::string_view kInventoryRejected = "release inventory rejected";
inline constexpr std::string_view kFileRejected = "release filename or hash rejected";
inline constexpr std::string_view kTooLarge = "release too large";
inline constexpr std::string_view kMissingKey = "missing release key";
inline constexpr std::string_view kKeyType = "release key type";
}  // namespace message

// The signed manifest as transmitted and stored. A missing key reads as ""
// and then fails the signature check.
struct Envelope {
  std::string Payload;    // standard base64 of the payload bytes (a Release's JSON)
  std::string Signature;  // standard base64 of the signature over those bytes
  static constexpr auto fields() {
    return json::fields(json::field("payload", &Envelope::Payload),
                        json::field("signature", &Envelope::Signature));
  }
};

// One program file of a release.
struct ReleaseFile {
  std::int64_t Size = 0;
  std::string SHA;
  static constexpr auto fields() {
    return json::fields(json::field("size", &ReleaseFile::Size),
                        json::field("sha256", &ReleaseFile::SHA));
  }
};

// The signed payload. A missing key reads as zero or "" and then fails the checks.
struct Release {
  std::int64_t Schema = 0;
  std::string Platform;
  std::string Arch;
  std::string Role;
  std::string Version;
  std::int64_t Build = 0;
  std::int64_t MinBuild = 0;
  std::int64_t Expires = 0;  // Unix seconds
  std::string SHA;           // of the release archive
  std::int64_t Size = 0;     // of the release archive
  std::string URL;
  std::map<std::string, ReleaseFile> Files;  // by file name
  static constexpr auto fields() {
    return json::fields(
        json::field("schema", &Release::Schema), json::field("platform", &Release::Platform),
        json::field("arch", &Release::Arch), json::field("role", &Release::Role),
        json::field("version", &Release::Version), json::field("build", &Release::Build),
        json::field("min_build", &Release::MinBuild), json::field("expires", &Release::Expires),
        json::field("sha256", &Release::SHA), json::field("size", &Release::Size),
        json::field("url", &Release::URL), json::field("files", &Release::Files));
  }
};

// The release key: an RSA public key that checks RSASSA-PKCS1-v1_5
// signatures with SHA-256.
class ReleaseKey {
 public:
  // The first PEM block of the text, which must hold a DER SubjectPublicKeyInfo
  // of an RSA key. Failures: "missing release key" (no PEM block), "release
  // key type" (another algorithm), or a text starting "release key: " that
  // names what could not be parsed.
  static Result<ReleaseKey> fromPem(std::string_view pem);

  // Whether the signature is valid for the message. A signature is exactly as
  // long as the modulus; any other length is refused before libgcrypt sees it.
  bool verify(std::string_view message, std::string_view signature) const {
    return key_.verify(message, signature);
  }

  // Big-endian magnitudes without leading zero bytes.
  const std::string& modulus() const { return key_.modulus(); }
  const std::string& exponent() const { return key_.exponent(); }

 private:
  explicit ReleaseKey(protocol::crypto::RsaPublicKey key) : key_(std::move(key)) {}
  protocol::crypto::RsaPublicKey key_;
};

// The build's own release key, parsed on first use (thread-safe, read-only after).
const Result<ReleaseKey>& builtinReleaseKey();

// The update channel's folder below the service base.
inline constexpr std::string_view kChannelFolder = "api/desktop-updates/";

// The latest envelope for an architecture on the channel at `base`.
std::string latestEnvelopeAddress(std::string_view base, std::string_view arch);
// The archive with this SHA-256 on this build's channel.
std::string artifactAddress(std::string_view sha);

// An absolute http(s) address in the one form compared: scheme and host in
// lower case, the scheme's default port dropped, the path exactly as written.
// None when it is not such an address or carries user information, a query
// or a fragment (even an empty one).
std::optional<std::string> normalURL(std::string_view url);

// Every check of a signed envelope, in order, each failure with its message.
// `key` null: the built-in release key. `now` in Unix seconds.
Result<Release> verifyRelease(std::string_view envelope, std::string_view arch,
                              std::int64_t currentBuild, std::int64_t floorBuild,
                              const ReleaseKey* key, std::int64_t now);

}  // namespace velkoran::release
