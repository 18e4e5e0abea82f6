#include "security/core/protocol.hpp"

#include <gcrypt.h>

#include <array>
#include <cstring>

namespace velkoran::protocol {
namespace {

void ensureGcrypt() {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    // Keys live in ordinary memory: locked pages are not available to every
    // process (nor under Wine), and the library would refuse to start.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

class Sexp {
 public:
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(p_); }
  gcry_sexp_t* out() { return &p_; }
  gcry_sexp_t get() const { return p_; }

 private:
  gcry_sexp_t p_ = nullptr;
};

// The 32 bytes of the token `name` inside `sexp`, or empty.
std::string Token32(gcry_sexp_t sexp, const char* name) {
  gcry_sexp_t token = gcry_sexp_find_token(sexp, name, 0);
  if (!token) return {};
  std::size_t len = 0;
  const char* data = gcry_sexp_nth_data(token, 1, &len);
  std::string out = data && len == 32 ? std::string(data, len) : std::string();
  gcry_sexp_release(token);
  return out;
}

Result<std::string> DerivePublicKey(std::string_view seed) {
  ensureGcrypt();
  Sexp key;
  if (gcry_sexp_build(key.out(), nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(seed.size()), seed.data()) != 0)
    return Rejected(kInvalidSigner);
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key.get(), nullptr) != 0) return Rejected(kInvalidSigner);
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  std::string out;
  if (q) {
    unsigned int bits = 0;
    const void* bytes = gcry_mpi_get_opaque(q, &bits);
    if (bytes && bits == 256) out.assign(static_cast<const char*>(bytes), 32);
    gcry_mpi_release(q);
  }
  gcry_ctx_release(ctx);
  if (out.size() != 32) return Rejected(kInvalidSigner);
  return out;
}

// The group order L, little-endian.
constexpr std::array<unsigned char, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool BelowOrder(std::string_view s) {
  for (int i = 31; i >= 0; --i) {
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (b != kOrder[static_cast<std::size_t>(i)]) return b < kOrder[static_cast<std::size_t>(i)];
  }
  return false;
}

}  // namespace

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

std::string Hash(std::string_view bytes) {
  ensureGcrypt();
  std::array<unsigned char, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Rejected(kInvalidSigner);
  auto pub = DerivePublicKey(seed);
  if (!pub) return std::unexpected(pub.error());
  return Ed25519PrivateKey(std::string(seed), std::move(*pub));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromBytes(std::string_view key) {
  if (key.size() != 64) return Rejected(kInvalidSigner);
  auto signer = FromSeed(key.substr(0, 32));
  if (!signer) return signer;
  if (signer->public_ != key.substr(32)) return Rejected(kInvalidSigner);
  return signer;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  ensureGcrypt();
  std::string seed(32, '\0');
  gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
  auto key = FromSeed(seed);
  std::memset(seed.data(), 0, seed.size());
  return key;
}

Ed25519PrivateKey::~Ed25519PrivateKey() {
  volatile char* p = seed_.data();
  for (std::size_t i = 0; i < seed_.size(); ++i) p[i] = 0;
}

Result<std::string> Ed25519PrivateKey::SignMessage(std::string_view message) const {
  ensureGcrypt();
  Sexp key, data, sig;
  if (gcry_sexp_build(key.out(), nullptr,
                      "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))", 32,
                      public_.data(), 32, seed_.data()) != 0 ||
      gcry_sexp_build(data.out(), nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0 ||
      gcry_pk_sign(sig.out(), data.get(), key.get()) != 0)
    return fail("ed25519 signing failed");
  std::string r = Token32(sig.get(), "r");
  std::string s = Token32(sig.get(), "s");
  if (r.empty() || s.empty()) return fail("ed25519 signing failed");
  return r + s;
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64 || !BelowOrder(signature.substr(32)))
    return false;
  ensureGcrypt();
  Sexp key, data, sig;
  return gcry_sexp_build(key.out(), nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                         32, publicKey.data()) == 0 &&
         gcry_sexp_build(data.out(), nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                         static_cast<int>(message.size()), message.data()) == 0 &&
         gcry_sexp_build(sig.out(), nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(),
                         32, signature.data() + 32) == 0 &&
         gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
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
