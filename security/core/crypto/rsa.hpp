// RSA public keys read from SubjectPublicKeyInfo PEM, and RSASSA-PKCS1-v1_5
// signatures with SHA-256 checked under them (the release manifest's).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velkoran::protocol::crypto {

class RsaPublicKey {
 public:
  enum class Fault {
    kNoPem,      // no complete PEM block in the text
    kNotRsa,     // a key of another algorithm
    kMalformed,  // anything else that is not a strict DER RSA key; `what` names it
  };
  struct Refusal {
    Fault fault;
    std::string what;
  };

  // The first PEM block of the text, which must be a "PUBLIC KEY" holding a
  // DER SubjectPublicKeyInfo of an RSA key, every length in its minimal form.
  static std::expected<RsaPublicKey, Refusal> fromPem(std::string_view pem);

  // Whether the signature is valid for the message. A signature is exactly
  // as long as the modulus and below it; anything else is refused before
  // libgcrypt sees it.
  bool verify(std::string_view message, std::string_view signature) const;

  // Big-endian magnitudes without leading zero bytes.
  const std::string& modulus() const { return n_; }
  const std::string& exponent() const { return e_; }

 private:
  RsaPublicKey(std::string n, std::string e) : n_(std::move(n)), e_(std::move(e)) {}
  std::string n_;
  std::string e_;
};

}  // namespace velkoran::protocol::crypto
