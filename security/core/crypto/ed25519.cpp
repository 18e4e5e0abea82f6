/*
 * Derives Ed25519 public keys, signs and verifies, using libgcrypt for SHA-512, big numbers and
 * curve points. Signing and key derivation expand the seed into a scalar and a prefix;
 * verification starts from the public key and recomputes the point the signature must contain.
 * Ed25519 stores numbers little-endian while libgcrypt reads and prints them big-endian, so values
 * pass through the two conversion helpers. Each public function starts the library before it
 * builds a Curve, and checks ok() before using it.
 */
#include "security/core/crypto/ed25519.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "security/core/crypto/libgcrypt.hpp"

namespace velkoran::protocol::crypto::ed25519 {
namespace {

using Sha512Digest = std::array<unsigned char, 64>;

// Hashes the parts as if they were joined, with no separator, so a long message need not be copied
// behind its prefix.
Sha512Digest sha512(std::initializer_list<std::string_view> parts) {
  Sha512Digest out{};
  Digest md;
  if (gcry_md_open(md.out(), GCRY_MD_SHA512, 0) != 0) return out;
  for (std::string_view part : parts) gcry_md_write(md.get(), part.data(), part.size());
  std::copy_n(gcry_md_read(md.get(), GCRY_MD_SHA512), 64, out.begin());
  return out;
}

// Little-endian bytes as a number.
Mpi fromLittleEndian(const unsigned char* bytes, std::size_t len) {
  // libgcrypt's USG format is big-endian, hence the reversal: bytes 01 02 become 02 01, the number
  // 513. The buffer limits len to 64.
  std::array<unsigned char, 64> big{};
  std::reverse_copy(bytes, bytes + len, big.begin());
  Mpi out;
  if (gcry_mpi_scan(out.out(), GCRYMPI_FMT_USG, big.data(), len, nullptr) != 0) return newMpi();
  return out;
}

// A number below 2^256 as 32 little-endian bytes.
std::string toLittleEndian32(gcry_mpi_t value) {
  std::array<unsigned char, 32> big{};
  std::size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big.data(), big.size(), &written, value) != 0) return {};
  std::string out(32, '\0');
  // The printed number has no leading zero bytes, so written may be below 32. For 513 it is 2: out
  // starts 01 02 and the remaining high bytes keep their zeros.
  for (std::size_t i = 0; i < written; ++i) out[i] = static_cast<char>(big[written - 1 - i]);
  return out;
}

// The curve's parameters, with the point and number operations that need them. A failed
// construction leaves handles empty, so ok() must be true before the other methods are called.
class Curve {
 public:
  Curve() {
    if (gcry_mpi_ec_new(ctx_.out(), nullptr, "Ed25519") != 0) return;
    base_ = Point(gcry_mpi_ec_get_point("g", ctx_.get(), 1));
    order_ = Mpi(gcry_mpi_ec_get_mpi("n", ctx_.get(), 1));
    prime_ = Mpi(gcry_mpi_ec_get_mpi("p", ctx_.get(), 1));
  }

  bool ok() const { return ctx_ && base_ && order_ && prime_; }
  gcry_ctx_t ctx() const { return ctx_.get(); }
  gcry_mpi_point_t base() const { return base_.get(); }
  gcry_mpi_t order() const { return order_.get(); }

  // y little-endian with the sign of x in the top bit.
  std::string encode(gcry_mpi_point_t point) const {
    const Mpi x = newMpi(), y = newMpi();
    if (gcry_mpi_ec_get_affine(x.get(), y.get(), point, ctx_.get()) != 0) return {};
    std::string out = toLittleEndian32(y.get());
    // y is below 2^255, which leaves the top bit of the last byte free. The lowest bit of x is
    // enough to tell x from p - x, because p is odd.
    if (out.size() == 32 && gcry_mpi_test_bit(x.get(), 0))
      out[31] = static_cast<char>(out[31] | 0x80);
    return out;
  }

  // -point: (x, y) becomes (p - x, y).
  bool negate(gcry_mpi_point_t point, gcry_mpi_point_t out) const {
    const Mpi x = newMpi(), y = newMpi(), zero = newMpi(), negX = newMpi(), one = newMpi();
    if (gcry_mpi_ec_get_affine(x.get(), y.get(), point, ctx_.get()) != 0) return false;
    gcry_mpi_set_ui(zero.get(), 0);
    gcry_mpi_set_ui(one.get(), 1);
    // Computes 0 - x modulo p, so x = 0 stays 0 where a plain p - x would give p. The result is
    // already affine, hence the third coordinate of 1 below.
    gcry_mpi_subm(negX.get(), zero.get(), x.get(), prime_.get());
    gcry_mpi_point_set(out, negX.get(), y.get(), one.get());
    return true;
  }

  // A 64-byte digest as a number reduced modulo the group order.
  void reduce(const Sha512Digest& digest, gcry_mpi_t out) const {
    const Mpi wide = fromLittleEndian(digest.data(), digest.size());
    gcry_mpi_mod(out, wide.get(), order_.get());
  }

 private:
  Context ctx_;
  Point base_;
  Mpi order_;
  Mpi prime_;
};

// The two halves of the seed's SHA-512: the first becomes the secret scalar, the second goes into
// the hash that yields r in sign().
struct Expanded {
  std::array<unsigned char, 32> scalar;
  std::string prefix;
};

Expanded expand(std::string_view seed) {
  const Sha512Digest h = sha512({seed});
  Expanded e{};
  std::copy_n(h.begin(), 32, e.scalar.begin());
  // The clamping Ed25519 prescribes: clearing the low three bits makes the scalar a multiple of 8,
  // and the top byte gets bit 255 cleared and bit 254 set. A first byte of ff becomes f8; a last
  // byte of ff becomes 7f, and 00 becomes 40.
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

// Compares from the most significant byte, which is the last one, and the first difference
// decides. A last byte of 0f is below at once, 11 is not, and 10 moves on to the next byte.
// Equality counts as not below. The caller must pass 32 bytes.
bool belowOrder(std::string_view s) {
  for (std::size_t i = 32; i-- > 0;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b != kOrder[i]) return b < kOrder[i];
  }
  return false;
}

}  // namespace

std::string publicKey(std::string_view seed) {
  ensureLibrary();
  if (seed.size() != 32) return {};
  const Curve curve;
  if (!curve.ok()) return {};
  Expanded e = expand(seed);
  const Mpi a = fromLittleEndian(e.scalar.data(), e.scalar.size());
  const Point pub = newPoint();
  gcry_mpi_ec_mul(pub.get(), a.get(), curve.base(), curve.ctx());
  std::fill(e.scalar.begin(), e.scalar.end(), 0);
  return curve.encode(pub.get());
}

// publicKey must be the one derived from this seed. It is hashed into k without being compared to
// the seed, and a signature made with another key's bytes would not verify.
std::string sign(std::string_view seed, std::string_view publicKey, std::string_view message) {
  ensureLibrary();
  if (seed.size() != 32 || publicKey.size() != 32) return {};
  const Curve curve;
  if (!curve.ok()) return {};
  Expanded e = expand(seed);
  const Mpi a = fromLittleEndian(e.scalar.data(), e.scalar.size());
  std::fill(e.scalar.begin(), e.scalar.end(), 0);

  const Mpi r = newMpi();
  // r comes from the secret prefix and the message, so signing needs no random source and repeats
  // give the same signature. Two messages must not share an r, since their signatures together
  // would reveal the scalar.
  curve.reduce(sha512({e.prefix, message}), r.get());
  const Point bigR = newPoint();
  gcry_mpi_ec_mul(bigR.get(), r.get(), curve.base(), curve.ctx());
  const std::string encodedR = curve.encode(bigR.get());
  if (encodedR.size() != 32) return {};

  const Mpi k = newMpi(), ka = newMpi(), s = newMpi();
  curve.reduce(sha512({encodedR, publicKey, message}), k.get());
  // S = r + k * a modulo the order. With a toy order of 13, r = 4, k = 3 and a = 7 give ka = 21
  // mod 13 = 8 and S = 12.
  gcry_mpi_mulm(ka.get(), k.get(), a.get(), curve.order());
  gcry_mpi_addm(s.get(), r.get(), ka.get(), curve.order());
  const std::string encodedS = toLittleEndian32(s.get());
  if (encodedS.size() != 32) return {};
  return encodedR + encodedS;
}

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  const std::string_view encodedR = signature.substr(0, 32);
  const std::string_view encodedS = signature.substr(32);
  // S plus the order would satisfy the same equation, so without this check one signature would
  // have a second accepted form.
  if (!belowOrder(encodedS)) return false;
  ensureLibrary();
  const Curve curve;
  if (!curve.ok()) return false;

  // libgcrypt decodes an EdDSA public key when it builds a context from it.
  Sexp key;
  Context keyCtx;
  if (gcry_sexp_build(key.out(), nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                      publicKey.data()) != 0 ||
      gcry_mpi_ec_new(keyCtx.out(), key.get(), nullptr) != 0)
    return false;
  const Point a(gcry_mpi_ec_get_point("q", keyCtx.get(), 1));
  if (!a || !gcry_mpi_ec_curve_point(a.get(), curve.ctx())) return false;

  const Mpi k = newMpi();
  // The parts and their order must match the second hash in sign(), or k differs and valid
  // signatures fail.
  curve.reduce(sha512({encodedR, publicKey, message}), k.get());
  const Mpi s = fromLittleEndian(reinterpret_cast<const unsigned char*>(encodedS.data()), 32);
  const Point sB = newPoint(), kA = newPoint(), negKA = newPoint(), check = newPoint();
  gcry_mpi_ec_mul(sB.get(), s.get(), curve.base(), curve.ctx());
  gcry_mpi_ec_mul(kA.get(), k.get(), a.get(), curve.ctx());
  // From S = r + k * a follows S * B - k * A = R. The subtraction is done by negating k * A and
  // adding it.
  if (!curve.negate(kA.get(), negKA.get())) return false;
  gcry_mpi_ec_add(check.get(), sB.get(), negKA.get(), curve.ctx());
  // R is never decoded, so an R in any but its standard encoding fails here. A failed encode gives
  // an empty string, which cannot equal 32 bytes.
  return curve.encode(check.get()) == encodedR;
}

}  // namespace velkoran::protocol::crypto::ed25519
