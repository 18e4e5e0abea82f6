/*
 * Converts bytes to and from base64 and hex, holds Ed25519 keys, and signs or opens bodies.
 * Signing takes a text through a Signer, checks the signature it returns, and only then encodes
 * both in base64. Opening runs the other way: the base64 texts are decoded, the signature is
 * verified over the decoded bytes, and those bytes go back to the header's templates for strict
 * parsing. No body bytes are handed back until the signature holds.
 */
#include "security/core/protocol.hpp"

#include <algorithm>

#include "security/core/crypto/ed25519.hpp"
#include "security/core/crypto/random.hpp"

namespace velkoran::protocol {

bool isRejected(const Error& error, std::string_view code) {
  return error.kind == ErrorKind::kRejected && error.text == code;
}

bool isIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 100) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> decode(std::string_view text, std::int64_t length) {
  if (text.size() > kMaxBase64) return rejected(kOversize);
  std::string bytes;
  // Decoding alone is not enough: Zm9= has nonzero trailing bits and its bytes re-encode as Zm8=,
  // so the comparison refuses it.
  if (!json::decodeBase64(text, bytes) || json::encodeBase64(bytes) != text)
    return rejected(kInvalidEncoding);
  // The default of -1 skips this test; cast to unsigned it would become a huge size that no text
  // could match.
  if (length >= 0 && bytes.size() != static_cast<std::uint64_t>(length))
    return rejected(kInvalidEncoding);
  return bytes;
}

std::string encode(std::string_view bytes) { return json::encodeBase64(bytes); }

std::string encodeRaw(std::string_view bytes) {
  std::string out = json::encodeBase64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> decodeRaw(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') return rejected(kInvalidEncoding);
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Six characters need (4 - 2) % 4 = 2 padding signs; the outer modulo turns 4 into 0 when the
  // length is already a multiple of four.
  standard.append((4 - standard.size() % 4) % 4, '=');
  std::string out;
  if (!json::decodeBase64(standard, out) || encodeRaw(out) != text)
    return rejected(kInvalidEncoding);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shifted value within 0 to 15; a negative char would index before the
  // table.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string hash(std::string_view bytes) { return hex(crypto::sha256(bytes)); }

Result<Ed25519PrivateKey> Ed25519PrivateKey::fromSeed(std::string_view seed) {
  if (seed.size() != 32) return rejected(kInvalidSigner);
  std::string pub = crypto::ed25519::publicKey(seed);
  if (pub.size() != 32) return rejected(kInvalidSigner);
  return Ed25519PrivateKey(std::string(seed), std::move(pub));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::fromBytes(std::string_view key) {
  if (key.size() != 64) return rejected(kInvalidSigner);
  auto signer = fromSeed(key.substr(0, 32));
  if (!signer) return signer;
  if (signer->public_ != key.substr(32)) return rejected(kInvalidSigner);
  return signer;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  std::string seed = crypto::randomBytes(32);
  auto key = fromSeed(seed);
  std::fill(seed.begin(), seed.end(), '\0');
  return key;
}

Ed25519PrivateKey::~Ed25519PrivateKey() {
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // about to be released.
  volatile char* p = seed_.data();
  for (std::size_t i = 0; i < seed_.size(); ++i) p[i] = 0;
}

Result<std::string> Ed25519PrivateKey::signMessage(std::string_view message) const {
  std::string signature = crypto::ed25519::sign(seed_, public_, message);
  if (signature.size() != 64) return fail("ed25519 signing failed");
  return signature;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  return crypto::ed25519::verify(publicKey, message, signature);
}

namespace detail {

Result<Signed> signText(const Result<std::string>& text, const Signer& signer) {
  const std::string publicKey = signer.publicKey();
  if (publicKey.size() != 32) return rejected(kInvalidSigner);
  // A text that could not be produced and one that is too long give the same code. The limit of
  // 131072 bytes becomes 174764 base64 characters, which decode still accepts.
  if (!text || text->size() > kMaxSignedBody) return rejected(kInvalidBody);
  auto signature = signer.signMessage(*text);
  // Any Signer implementation may be behind this call, so its result counts only if it verifies
  // under the key it reported.
  if (!signature || !verifyEd25519(publicKey, *text, *signature)) return rejected(kSignerFailed);
  return Signed{encode(*text), encode(*signature)};
}

Result<std::string> openBody(std::string_view body, std::string_view signature,
                             std::string_view publicKey) {
  auto bytes = decode(body);
  if (!bytes) return bytes;
  auto sig = decode(signature, 64);
  if (!sig) return std::unexpected(sig.error());
  auto key = decode(publicKey, 32);
  if (!key) return std::unexpected(key.error());
  if (!verifyEd25519(*key, *bytes, *sig)) return rejected(kBadSignature);
  return bytes;
}

Result<std::string> verifyBody(std::string_view body, std::string_view signature,
                               std::string_view publicKey) {
  std::string bytes, key, sig;
  // The limit here applies to the decoded bytes, whereas decode limits the characters of the text.
  if (!json::decodeBase64(body, bytes, true) || bytes.size() > kMaxBase64)
    return fail("invalid signed body");
  if (!json::decodeBase64(publicKey, key, true) || key.size() != 32) return fail("invalid signer");
  if (!json::decodeBase64(signature, sig, true) || sig.size() != 64 ||
      !verifyEd25519(key, bytes, sig))
    return fail("signature denied");
  return bytes;
}

}  // namespace detail
}  // namespace velkoran::protocol
