#include "security/core/crypto/sha256.hpp"

#include <cstdlib>

#include "security/core/crypto/libgcrypt.hpp"

namespace velkoran::protocol::crypto {

std::string sha256(std::string_view bytes) {
  ensureLibrary();
  std::string digest(32, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return digest;
}

struct Sha256Hasher::State {
  Digest md;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  ensureLibrary();
  // Without a handle there is no digest to give; that is a broken library.
  if (gcry_md_open(state_->md.out(), GCRY_MD_SHA256, 0) != 0) std::abort();
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view bytes) {
  gcry_md_write(state_->md.get(), bytes.data(), bytes.size());
}

std::string Sha256Hasher::finish() {
  const auto* digest = gcry_md_read(state_->md.get(), GCRY_MD_SHA256);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

}  // namespace velkoran::protocol::crypto
