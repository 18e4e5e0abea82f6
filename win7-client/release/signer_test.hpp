// Test support: release envelopes signed with an RSA-3072 key that libgcrypt
// makes once per program, and the key handed over as SubjectPublicKeyInfo PEM.
#pragma once

#include <string>
#include <string_view>

#include "security/core/crypto/rsa_signer_test.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::release::signing {

// A fixed time in place of the system clock, so the expiry that goodRelease derives from it stays
// the same on each run: 1'800'000'000 + 86'400 = 1'800'086'400.
inline constexpr std::int64_t kNow = 1'800'000'000;
// One below the build 12 that goodRelease carries.
inline constexpr std::int64_t kCurrent = 11;
// Equal to goodRelease's min_build of 3, so raising one without the other changes how they
// compare.
inline constexpr std::int64_t kFloor = 3;

using protocol::crypto::rsa_signer::pem;
using protocol::crypto::rsa_signer::rsaSpki;
using protocol::crypto::rsa_signer::SigningKey;
using protocol::crypto::rsa_signer::spki;
using protocol::crypto::rsa_signer::tlv;

// The key is made on the first call and then shared, so what signedRelease signs by default
// matches what releaseKey was built from.
inline const SigningKey& signer() {
  static const SigningKey key;
  return key;
}

// A separate static object from the one in signer(); pass it as `by` to signedRelease for an
// envelope that releaseKey() was not built from.
inline const SigningKey& otherSigner() {
  static const SigningKey key;
  return key;
}

// The parse result is dereferenced without a test, so fromPem has to accept the text that
// publicPem produces.
inline const ReleaseKey& releaseKey() {
  static const ReleaseKey key = *ReleaseKey::fromPem(signer().publicPem());
  return key;
}

// --- Releases and envelopes. ---

inline const std::string kSha(64, 'a');
inline const std::string kClientSha(64, 'c');
inline const std::string kLauncherSha(64, 'd');

// Returned by value, so a test can change one field without touching what the next caller gets.
inline json::Value goodRelease() {
  return {{"schema", 1},
          {"platform", "windows7"},
          {"arch", "x64"},
          {"role", "control"},
          {"version", "0.8.2"},
          {"build", 12},
          {"min_build", 3},
          {"expires", kNow + 86'400},
          {"sha256", kSha},
          {"size", 1'000'000},
          {"url", artifactAddress(kSha)},
          {"files",
           {{"VELKORAN-Win7.exe", {{"size", 4'000'000}, {"sha256", kClientSha}}},
            {"VELKORAN-Win7-ADMIN.exe", {{"size", 300'000}, {"sha256", kLauncherSha}}}}}};
}

// Both parts are Base64 because a signature is arbitrary bytes, which a JSON string cannot hold
// directly.
inline std::string envelopeText(std::string_view payload, std::string_view signature) {
  return json::Value{{"payload", json::encodeBase64(payload)},
                     {"signature", json::encodeBase64(signature)}}
      .dump();
}

// The signature covers the raw payload bytes, before Base64 and without the surrounding JSON.
inline std::string signedRelease(std::string_view payload, const SigningKey& by = signer()) {
  return envelopeText(payload, by.sign(payload));
}

}  // namespace velkoran::release::signing
