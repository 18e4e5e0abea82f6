/*
 * Derives Ed25519 public keys from 32-byte seeds, signs messages and checks signatures, using
 * libgcrypt for hashing, curve points and modular arithmetic. Key derivation and signing expand
 * the seed in the same way, so the scalar that signs is the one behind the public key. Each
 * operation builds its own curve context, computes on numbers and points held by owning wrappers,
 * and converts to and from little-endian bytes at the edges. The library must be initialised
 * before the first context, which each entry point sees to itself.
 */
#include "security/core/ed25519.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace velkoran::protocol::ed25519 {
namespace {

// One owner per libgcrypt object kind, so every exit releases what it took.
struct Mpi {
  // The adopting constructor replaces this initializer, so no empty number is allocated and then
  // lost when p is taken over.
  gcry_mpi_t p = gcry_mpi_new(0);
  Mpi() = default;
  explicit Mpi(gcry_mpi_t taken) : p(taken) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(p); }
};

struct Point {
  gcry_mpi_point_t p = gcry_mpi_point_new(0);
  Point() = default;
  explicit Point(gcry_mpi_point_t taken) : p(taken) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};

struct Context {
  // Starts null because libgcrypt hands the context back through a pointer to p; releasing null is
  // a no-op.
  gcry_ctx_t p = nullptr;
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { gcry_ctx_release(p); }
};

struct Sexp {
  gcry_sexp_t p = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(p); }
};

using Digest = std::array<unsigned char, 64>;

Digest Sha512(std::initializer_list<std::string_view> parts) {
  Digest out{};
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, 0) != 0) return out;
  for (std::string_view part : parts) gcry_md_write(md, part.data(), part.size());
  // The digest lives inside the handle, so it must be copied out before the handle is closed.
  std::copy_n(gcry_md_read(md, GCRY_MD_SHA512), 64, out.begin());
  gcry_md_close(md);
  return out;
}

// Little-endian bytes as a number.
gcry_mpi_t FromLittleEndian(const unsigned char* bytes, std::size_t len) {
  // USG format reads big-endian bytes, hence the reversal: 01 02 becomes 02 01 and scans as 513.
  // len may be at most 64, and the caller owns the result.
  std::array<unsigned char, 64> big{};
  std::reverse_copy(bytes, bytes + len, big.begin());
  gcry_mpi_t out = nullptr;
  if (gcry_mpi_scan(&out, GCRYMPI_FMT_USG, big.data(), len, nullptr) != 0) return gcry_mpi_new(0);
  return out;
}

// A number below 2^256 as 32 little-endian bytes.
std::string ToLittleEndian32(gcry_mpi_t value) {
  std::array<unsigned char, 32> big{};
  std::size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big.data(), big.size(), &written, value) != 0) return {};
  std::string out(32, '\0');
  // USG output has no leading zeros, so written can be below 32 and the high bytes stay zero: 258
  // prints as 01 02 and is stored as 02 01 00 and so on.
  for (std::size_t i = 0; i < written; ++i) out[i] = static_cast<char>(big[written - 1 - i]);
  return out;
}

// Owns a context and its own copies of the curve constants. The constructor can stop early and
// leave null members, so ok() must be true before anything else is used.
class Curve {
 public:
  Curve() {
    if (gcry_mpi_ec_new(&ctx_, nullptr, "Ed25519") != 0) return;
    base_ = gcry_mpi_ec_get_point("g", ctx_, 1);
    order_ = gcry_mpi_ec_get_mpi("n", ctx_, 1);
    prime_ = gcry_mpi_ec_get_mpi("p", ctx_, 1);
  }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
  ~Curve() {
    gcry_mpi_point_release(base_);
    gcry_mpi_release(order_);
    gcry_mpi_release(prime_);
    gcry_ctx_release(ctx_);
  }

  bool ok() const { return ctx_ && base_ && order_ && prime_; }
  gcry_ctx_t ctx() const { return ctx_; }
  gcry_mpi_point_t base() const { return base_; }
  gcry_mpi_t order() const { return order_; }

  // y little-endian with the sign of x in the top bit.
  std::string Encode(gcry_mpi_point_t point) const {
    Mpi x, y;
    if (gcry_mpi_ec_get_affine(x.p, y.p, point, ctx_) != 0) return {};
    std::string out = ToLittleEndian32(y.p);
    // y is below 2^255, which leaves bit 255 free; the sign of x is its lowest bit.
    if (out.size() == 32 && gcry_mpi_test_bit(x.p, 0)) out[31] = static_cast<char>(out[31] | 0x80);
    return out;
  }

  // -point: (x, y) becomes (p - x, y).
  bool Negate(gcry_mpi_point_t point, gcry_mpi_point_t out) const {
    Mpi x, y, zero, negX, one;
    if (gcry_mpi_ec_get_affine(x.p, y.p, point, ctx_) != 0) return false;
    gcry_mpi_set_ui(zero.p, 0);
    gcry_mpi_set_ui(one.p, 1);
    gcry_mpi_subm(negX.p, zero.p, x.p, prime_);
    gcry_mpi_point_set(out, negX.p, y.p, one.p);
    return true;
  }

  // A 64-byte digest as a number reduced modulo the group order.
  void Reduce(const Digest& digest, gcry_mpi_t out) const {
    Mpi wide(FromLittleEndian(digest.data(), digest.size()));
    gcry_mpi_mod(out, wide.p, order_);
  }

 private:
  gcry_ctx_t ctx_ = nullptr;
  gcry_mpi_point_t base_ = nullptr;
  gcry_mpi_t order_ = nullptr;
  gcry_mpi_t prime_ = nullptr;
};

struct Expanded {
  std::array<unsigned char, 32> scalar;
  std::string prefix;
};

Expanded Expand(std::string_view seed) {
  const Digest h = Sha512({seed});
  Expanded e{};
  std::copy_n(h.begin(), 32, e.scalar.begin());
  // Clamping makes the scalar a multiple of 8 with bit 255 clear and bit 254 set: a first byte of
  // ff becomes f8, and a last byte of 00 becomes 40.
  e.scalar[0] &= 248;
  e.scalar[31] &= 127;
  e.scalar[31] |= 64;
  e.prefix.assign(reinterpret_cast<const char*>(h.data()) + 32, 32);
  return e;
}

// The group order, little-endian.
constexpr std::array<unsigned char, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The most significant differing byte decides, so the loop runs down from index 31; equality
// counts as not below. The caller must pass at least 32 bytes.
bool BelowOrder(std::string_view s) {
  for (std::size_t i = 32; i-- > 0;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b != kOrder[i]) return b < kOrder[i];
  }
  return false;
}

}  // namespace

void EnsureLibrary() {
  static const bool ready = [] {
    // The version check initialises the library, so it comes first; memory settings must precede
    // the call that declares initialisation finished.
    gcry_check_version(nullptr);
    // Keys live in ordinary memory: locked pages are not available to every
    // process (nor under Wine), and the library would refuse to start.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

std::string PublicKey(std::string_view seed) {
  EnsureLibrary();
  if (seed.size() != 32) return {};
  Curve curve;
  if (!curve.ok()) return {};
  Expanded e = Expand(seed);
  Mpi a(FromLittleEndian(e.scalar.data(), e.scalar.size()));
  Point pub;
  gcry_mpi_ec_mul(pub.p, a.p, curve.base(), curve.ctx());
  std::fill(e.scalar.begin(), e.scalar.end(), 0);
  return curve.Encode(pub.p);
}

// Returns R followed by S, 64 bytes, or an empty string on failure. publicKey must be the one
// derived from seed, because it is hashed as given and Verify hashes the key it checks against.
std::string Sign(std::string_view seed, std::string_view publicKey, std::string_view message) {
  EnsureLibrary();
  if (seed.size() != 32 || publicKey.size() != 32) return {};
  Curve curve;
  if (!curve.ok()) return {};
  Expanded e = Expand(seed);
  Mpi a(FromLittleEndian(e.scalar.data(), e.scalar.size()));
  std::fill(e.scalar.begin(), e.scalar.end(), 0);

  Mpi r;
  // The nonce comes from the secret prefix and the message, so signing needs no random source and
  // repeats exactly for equal input.
  curve.Reduce(Sha512({e.prefix, message}), r.p);
  Point bigR;
  gcry_mpi_ec_mul(bigR.p, r.p, curve.base(), curve.ctx());
  const std::string encodedR = curve.Encode(bigR.p);
  if (encodedR.size() != 32) return {};

  Mpi k, ka, s;
  curve.Reduce(Sha512({encodedR, publicKey, message}), k.p);
  // S = r + k*a modulo the order. With a toy order of 13, r = 5, k = 3 and a = 4 give ka = 12 and
  // S = 17 mod 13 = 4.
  gcry_mpi_mulm(ka.p, k.p, a.p, curve.order());
  gcry_mpi_addm(s.p, r.p, ka.p, curve.order());
  const std::string encodedS = ToLittleEndian32(s.p);
  if (encodedS.size() != 32) return {};
  return encodedR + encodedS;
}

bool Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  const std::string_view encodedR = signature.substr(0, 32);
  const std::string_view encodedS = signature.substr(32);
  // Adding the order to S would not change S times the base point, so only the reduced form is
  // accepted.
  if (!BelowOrder(encodedS)) return false;
  EnsureLibrary();
  Curve curve;
  if (!curve.ok()) return false;

  // libgcrypt decodes an EdDSA public key when it builds a context from it.
  Sexp key;
  Context keyCtx;
  if (gcry_sexp_build(&key.p, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                      publicKey.data()) != 0 ||
      gcry_mpi_ec_new(&keyCtx.p, key.p, nullptr) != 0)
    return false;
  Point a(gcry_mpi_ec_get_point("q", keyCtx.p, 1));
  if (!a.p || !gcry_mpi_ec_curve_point(a.p, curve.ctx())) return false;

  Mpi k;
  curve.Reduce(Sha512({encodedR, publicKey, message}), k.p);
  Mpi s(FromLittleEndian(reinterpret_cast<const unsigned char*>(encodedS.data()), 32));
  Point sB, kA, negKA, check;
  gcry_mpi_ec_mul(sB.p, s.p, curve.base(), curve.ctx());
  gcry_mpi_ec_mul(kA.p, k.p, a.p, curve.ctx());
  if (!curve.Negate(kA.p, negKA.p)) return false;
  // S*B - k*A gives back R for a matching signature. R itself is never decoded: the result is
  // encoded and compared byte for byte, and a failed encoding is empty and so cannot match.
  gcry_mpi_ec_add(check.p, sB.p, negKA.p, curve.ctx());
  return curve.Encode(check.p) == encodedR;
}

}  // namespace velkoran::protocol::ed25519
