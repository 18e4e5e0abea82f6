/*
 * Reads an RSA public key from PEM and verifies PKCS#1 v1.5 signatures over SHA-256. Parsing peels
 * off one layer at a time: PEM block, base64, SubjectPublicKeyInfo, bit string, then modulus and
 * exponent. Der reads the elements in order, and atEnd() checks refuse extra bytes behind the
 * expected ones. The key keeps both numbers as big-endian bytes without a sign byte, and verify()
 * depends on that form.
 */
#include "security/core/crypto/rsa.hpp"

#include <optional>

#include "security/core/crypto/libgcrypt.hpp"
#include "security/core/crypto/sha256.hpp"
#include "security/core/json_text.hpp"

namespace velkoran::protocol::crypto {
namespace {

using Refusal = RsaPublicKey::Refusal;
using Fault = RsaPublicKey::Fault;

std::unexpected<Refusal> malformed(std::string what) {
  return std::unexpected(Refusal{Fault::kMalformed, std::move(what)});
}

bool isPemSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Trims the ends only; line breaks inside the body are left for decodeBase64.
std::string_view trimPemSpace(std::string_view text) {
  while (!text.empty() && isPemSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isPemSpace(text.back())) text.remove_suffix(1);
  return text;
}

// One definite-length DER element at a time; lengths must be minimal.
class Der {
 public:
  explicit Der(std::string_view data) : rest_(data) {}

  // On success content views the element's bytes and the reader moves past it. On failure neither
  // changes. The view points into the caller's buffer, which must outlive it.
  bool read(unsigned char tag, std::string_view& content) {
    if (rest_.size() < 2 || static_cast<unsigned char>(rest_[0]) != tag) return false;
    std::size_t length = static_cast<unsigned char>(rest_[1]);
    std::size_t head = 2;
    // A set top bit means the low seven bits count the length bytes that follow. For 30 82 01 22
    // the count is 2, the length 0x0122 = 290 and the head 4 bytes.
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      // 0: the indefinite form, which DER forbids; more than 4 bytes: no key is that long.
      if (count == 0 || count > 4 || rest_.size() < 2 + count) return false;
      // A leading zero byte means the length would fit in fewer bytes.
      if (rest_[2] == 0) return false;
      length = 0;
      for (std::size_t i = 0; i < count; ++i)
        length = (length << 8) | static_cast<unsigned char>(rest_[2 + i]);
      // Lengths below 128 belong in the short form, so 81 05 is refused where 05 would do.
      if (length < 0x80) return false;
      head += count;
    }
    // head is never above rest_.size() here, so the subtraction cannot wrap, while adding head to
    // a large length could where size_t has 32 bits.
    if (rest_.size() - head < length) return false;
    content = rest_.substr(head, length);
    rest_.remove_prefix(head + length);
    return true;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kObjectId = 0x06;
// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::string_view kRsaEncryption = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";

// A positive INTEGER in its minimal form, returned without its sign byte.
bool readPositive(Der& der, std::string& out) {
  std::string_view v;
  if (!der.read(kInteger, v) || v.empty()) return false;
  if (static_cast<unsigned char>(v[0]) & 0x80) return false;  // negative
  // A leading 00 is allowed only where the next byte would otherwise read as negative: 00 80 is
  // accepted and returned as 80, 00 7f is refused.
  if (v.size() > 1 && v[0] == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) return false;
  if (v[0] == 0) v.remove_prefix(1);
  if (v.empty()) return false;  // zero
  out.assign(v);
  return true;
}

// The label and body of the first PEM block, or none.
std::optional<std::pair<std::string, std::string_view>> firstPemBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t labelAt = begin + kBegin.size();
  const std::size_t labelEnd = pem.find(kDashes, labelAt);
  if (labelEnd == std::string_view::npos) return std::nullopt;
  std::string label(pem.substr(labelAt, labelEnd - labelAt));
  // A line break in the label means the BEGIN line was not closed by its own dashes and the search
  // ran on into later text.
  if (label.find('\n') != std::string::npos) return std::nullopt;
  const std::size_t bodyAt = labelEnd + kDashes.size();
  // The END line must repeat the label exactly. The body is returned as a view into pem.
  const std::size_t end = pem.find("-----END " + label + "-----", bodyAt);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{std::move(label), pem.substr(bodyAt, end - bodyAt)};
}

bool unsignedMpi(std::string_view bytes, Mpi& out) {
  return gcry_mpi_scan(out.out(), GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) == 0;
}

}  // namespace

std::expected<RsaPublicKey, Refusal> RsaPublicKey::fromPem(std::string_view pem) {
  const auto block = firstPemBlock(pem);
  if (!block) return std::unexpected(Refusal{Fault::kNoPem, {}});
  // This label stands for SubjectPublicKeyInfo. A block labelled RSA PUBLIC KEY holds the bare
  // number pair and is refused.
  if (block->first != "PUBLIC KEY") return malformed("PEM block is not a PUBLIC KEY");
  std::string der;
  if (!json::decodeBase64(trimPemSpace(block->second), der, true))
    return malformed("PEM body is not base64");

  // The views below all point into der, so it has to live until n and e have been copied out.
  Der top(der);
  std::string_view spki, algorithm, oid, bits;
  if (!top.read(kSequence, spki) || !top.atEnd())
    return malformed("malformed SubjectPublicKeyInfo");
  Der info(spki);
  if (!info.read(kSequence, algorithm)) return malformed("malformed algorithm identifier");
  Der alg(algorithm);
  if (!alg.read(kObjectId, oid)) return malformed("malformed algorithm identifier");
  // Tested before the parameters, so a key of another algorithm is reported as kNotRsa and not as
  // malformed because its parameters differ.
  if (oid != kRsaEncryption) return std::unexpected(Refusal{Fault::kNotRsa, {}});
  std::string_view params;
  if (!alg.read(kNull, params) || !params.empty() || !alg.atEnd())
    return malformed("RSA parameters are not NULL");
  if (!info.read(kBitString, bits) || !info.atEnd()) return malformed("malformed public key bits");
  // A BIT STRING's first byte counts the unused bits at its end; a nested DER structure fills
  // whole bytes, so it must be 0.
  if (bits.empty() || bits[0] != 0) return malformed("public key bits are not whole bytes");
  bits.remove_prefix(1);

  Der outer(bits);
  std::string_view rsa;
  if (!outer.read(kSequence, rsa) || !outer.atEnd()) return malformed("malformed RSA public key");
  Der numbers(rsa);
  std::string n, e;
  // The order is fixed: modulus first, then exponent.
  if (!readPositive(numbers, n) || !readPositive(numbers, e) || !numbers.atEnd())
    return malformed("malformed RSA modulus or exponent");
  return RsaPublicKey(std::move(n), std::move(e));
}

// Comparing the bytes as strings gives the numeric order here, because both are big-endian and of
// equal length by then.
bool RsaPublicKey::verify(std::string_view message, std::string_view signature) const {
  // PKCS#1 gives a signature exactly the modulus's length, and a number below
  // the modulus: libgcrypt would take s + n for s, a second form of one signature.
  if (signature.size() != n_.size() || signature.compare(n_) >= 0) return false;
  ensureLibrary();
  Mpi n, e, s;
  if (!unsignedMpi(n_, n) || !unsignedMpi(e_, e) || !unsignedMpi(signature, s)) return false;
  Sexp key, sig, data;
  const std::string digest = sha256(message);
  // libgcrypt applies the PKCS#1 padding to the digest itself, so only the hash is passed. A
  // failure to build an expression counts as not verified.
  return gcry_sexp_build(key.out(), nullptr, "(public-key (rsa (n %m) (e %m)))", n.get(),
                         e.get()) == 0 &&
         gcry_sexp_build(sig.out(), nullptr, "(sig-val (rsa (s %m)))", s.get()) == 0 &&
         gcry_sexp_build(data.out(), nullptr, "(data (flags pkcs1) (hash sha256 %b))",
                         static_cast<int>(digest.size()), digest.data()) == 0 &&
         gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace velkoran::protocol::crypto
