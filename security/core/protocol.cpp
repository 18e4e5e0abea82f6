#include "security/core/protocol.hpp"

#include <algorithm>

#include "security/core/crypto/ed25519.hpp"
#include "security/core/crypto/random.hpp"

namespace velkoran::protocol {

bool IsRejected(const Error& error, std::string_view code) {
  return error.kind == ErrorKind::kRejected && error.text == code;
}

bool IsIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 100) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> Decode(std::string_view text, std::int64_t length) {
  if (text.size() > kMaxBase64) return Rejected(kOversize);
  std::string bytes;
  if (!json::DecodeBase64(text, bytes) || json::EncodeBase64(bytes) != text)
    return Rejected(kInvalidEncoding);
  if (length >= 0 && bytes.size() != static_cast<std::uint64_t>(length))
    return Rejected(kInvalidEncoding);
  return bytes;
}

std::string Encode(std::string_view bytes) { return json::EncodeBase64(bytes); }

std::string EncodeRaw(std::string_view bytes) {
  std::string out = json::EncodeBase64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> DecodeRaw(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') return Rejected(kInvalidEncoding);
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  std::string out;
  if (!json::DecodeBase64(standard, out) || EncodeRaw(out) != text)
    return Rejected(kInvalidEncoding);
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Hash(std::string_view bytes) { return Hex(crypto::Sha256(bytes)); }

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Rejected(kInvalidSigner);
  std::string pub = crypto::ed25519::PublicKey(seed);
  if (pub.size() != 32) return Rejected(kInvalidSigner);
  return Ed25519PrivateKey(std::string(seed), std::move(pub));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromBytes(std::string_view key) {
  if (key.size() != 64) return Rejected(kInvalidSigner);
  auto signer = FromSeed(key.substr(0, 32));
  if (!signer) return signer;
  if (signer->public_ != key.substr(32)) return Rejected(kInvalidSigner);
  return signer;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::string seed = crypto::RandomBytes(32);
  auto key = FromSeed(seed);
  std::fill(seed.begin(), seed.end(), '\0');
  return key;
}

Ed25519PrivateKey::~Ed25519PrivateKey() {
  volatile char* p = seed_.data();
  for (std::size_t i = 0; i < seed_.size(); ++i) p[i] = 0;
}

Result<std::string> Ed25519PrivateKey::SignMessage(std::string_view message) const {
  std::string signature = crypto::ed25519::Sign(seed_, public_, message);
  if (signature.size() != 64) return fail("ed25519 signing failed");
  return signature;
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  return crypto::ed25519::Verify(publicKey, message, signature);
}

namespace detail {

Result<Signed> SignText(const Result<std::string>& text, const Signer& signer) {
  const std::string publicKey = signer.PublicKey();
  if (publicKey.size() != 32) return Rejected(kInvalidSigner);
  if (!text || text->size() > kMaxSignedBody) return Rejected(kInvalidBody);
  auto signature = signer.SignMessage(*text);
  if (!signature || !VerifyEd25519(publicKey, *text, *signature)) return Rejected(kSignerFailed);
  return Signed{Encode(*text), Encode(*signature)};
}

Result<std::string> OpenBody(std::string_view body, std::string_view signature,
                             std::string_view publicKey) {
  auto bytes = Decode(body);
  if (!bytes) return bytes;
  auto sig = Decode(signature, 64);
  if (!sig) return std::unexpected(sig.error());
  auto key = Decode(publicKey, 32);
  if (!key) return std::unexpected(key.error());
  if (!VerifyEd25519(*key, *bytes, *sig)) return Rejected(kBadSignature);
  return bytes;
}

Result<std::string> VerifyBody(std::string_view body, std::string_view signature,
                               std::string_view publicKey) {
  std::string bytes, key, sig;
  if (!json::DecodeBase64(body, bytes, true) || bytes.size() > kMaxBase64)
    return fail("invalid signed body");
  if (!json::DecodeBase64(publicKey, key, true) || key.size() != 32) return fail("invalid signer");
  if (!json::DecodeBase64(signature, sig, true) || sig.size() != 64 ||
      !VerifyEd25519(key, bytes, sig))
    return fail("signature denied");
  return bytes;
}

}  // namespace detail
}  // namespace velkoran::protocol
