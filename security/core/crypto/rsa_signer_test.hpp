// Test support: RSASSA-PKCS1-v1_5 signatures with SHA-256 from keys that
// libgcrypt makes or that a PKCS#8 PEM holds, and a tiny DER writer, so
// that tests hand public keys over as SubjectPublicKeyInfo PEM.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "security/core/crypto/libgcrypt.hpp"
#include "security/core/crypto/sha256.hpp"
#include "security/core/json_text.hpp"

namespace velkoran::protocol::crypto::rsa_signer {

// --- The DER writer. ---

inline std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + std::string(content);
}

inline std::string derInteger(std::string magnitude) {
  if (magnitude.empty() || (static_cast<unsigned char>(magnitude[0]) & 0x80))
    magnitude.insert(magnitude.begin(), '\0');
  return tlv(0x02, magnitude);
}

inline const std::string kRsaOid = tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01");
inline const std::string kDerNull = tlv(0x05, "");

inline std::string spki(std::string_view algorithm, std::string_view key) {
  return tlv(0x30, tlv(0x30, algorithm) + tlv(0x03, std::string(1, '\0') + std::string(key)));
}

inline std::string rsaSpki(const std::string& n, const std::string& e) {
  return spki(kRsaOid + kDerNull, tlv(0x30, derInteger(n) + derInteger(e)));
}

inline std::string pem(std::string_view der, std::string_view label = "PUBLIC KEY",
                       std::string_view eol = "\n") {
  const std::string body = json::encodeBase64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + std::string(eol);
  return out + "-----END " + std::string(label) + "-----" + std::string(eol);
}

// --- The signing key. ---

inline std::string mpiBytes(gcry_sexp_t list, const char* token) {
  const Sexp part(gcry_sexp_find_token(list, token, 0));
  const Mpi mpi(gcry_sexp_nth_mpi(part.get(), 1, GCRYMPI_FMT_USG));
  std::size_t size = 0;
  gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &size, mpi.get());
  std::string out(size, '\0');
  gcry_mpi_print(GCRYMPI_FMT_USG, reinterpret_cast<unsigned char*>(out.data()), size, &size,
                 mpi.get());
  return out;
}

// The content of the next element, which must carry `tag`; short lengths
// and long ones up to four bytes.
inline std::string_view derTake(std::string_view& in, unsigned char tag) {
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != tag)
    throw std::runtime_error("unexpected DER element");
  std::size_t length = static_cast<unsigned char>(in[1]);
  std::size_t at = 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) throw std::runtime_error("DER length");
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    at = 2 + bytes;
  }
  if (in.size() - at < length) throw std::runtime_error("DER element cut short");
  const std::string_view content = in.substr(at, length);
  in.remove_prefix(at + length);
  return content;
}

inline Mpi mpiOf(std::string_view magnitude) {
  Mpi mpi;
  if (gcry_mpi_scan(mpi.out(), GCRYMPI_FMT_USG, magnitude.data(), magnitude.size(), nullptr) != 0)
    throw std::runtime_error("MPI");
  return mpi;
}

class SigningKey {
 public:
  explicit SigningKey(int bits = 3072) {
    ensureLibrary();
    Sexp params, pair;
    if (gcry_sexp_build(params.out(), nullptr, "(genkey (rsa (nbits %d)))", bits) != 0 ||
        gcry_pk_genkey(pair.out(), params.get()) != 0)
      throw std::runtime_error("RSA key generation failed");
    private_ = Sexp(gcry_sexp_find_token(pair.get(), "private-key", 0));
    const Sexp pub(gcry_sexp_find_token(pair.get(), "public-key", 0));
    n_ = mpiBytes(pub.get(), "n");
    e_ = mpiBytes(pub.get(), "e");
  }
  // The private half of a PEM "PRIVATE KEY" (PKCS#8 around an RSA key), as
  // the build tree's development pair keeps it: the key the program has built in.
  explicit SigningKey(std::string_view pkcs8Pem) {
    ensureLibrary();
    constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
    constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";
    const auto begin = pkcs8Pem.find(kBegin);
    const auto end = pkcs8Pem.find(kEnd);
    std::string der;
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin ||
        !json::decodeBase64(pkcs8Pem.substr(begin + kBegin.size(), end - begin - kBegin.size()),
                            der, true))
      throw std::runtime_error("not a PEM private key");
    std::string_view in = der;
    std::string_view info = derTake(in, 0x30);
    derTake(info, 0x02);  // version
    derTake(info, 0x30);  // algorithm
    std::string_view octets = derTake(info, 0x04);
    std::string_view rsa = derTake(octets, 0x30);
    derTake(rsa, 0x02);  // version
    const std::string_view n = derTake(rsa, 0x02), e = derTake(rsa, 0x02), d = derTake(rsa, 0x02);
    // Without the primes libgcrypt signs with d alone, which is all a test needs.
    const Mpi mn = mpiOf(n), me = mpiOf(e), md = mpiOf(d);
    if (gcry_sexp_build(private_.out(), nullptr, "(private-key (rsa (n %m) (e %m) (d %m)))",
                        mn.get(), me.get(), md.get()) != 0)
      throw std::runtime_error("RSA private key rejected");
    n_ = std::string(n.substr(n.find_first_not_of('\0')));
    e_ = std::string(e.substr(e.find_first_not_of('\0')));
  }

  // The signature as long as the modulus.
  std::string sign(std::string_view message) const {
    const std::string digest = sha256(message);
    Sexp data, sig;
    if (gcry_sexp_build(data.out(), nullptr, "(data (flags pkcs1) (hash sha256 %b))",
                        static_cast<int>(digest.size()), digest.data()) != 0 ||
        gcry_pk_sign(sig.out(), data.get(), private_.get()) != 0)
      throw std::runtime_error("RSA signing failed");
    const std::string s = mpiBytes(sig.get(), "s");
    return std::string(n_.size() - s.size(), '\0') + s;
  }

  std::string publicPem() const { return pem(rsaSpki(n_, e_)); }
  const std::string& n() const { return n_; }
  const std::string& e() const { return e_; }

 private:
  Sexp private_;
  std::string n_, e_;
};

}  // namespace velkoran::protocol::crypto::rsa_signer
