/*
 * Computes HMAC-SHA-256 through a libgcrypt digest opened in HMAC mode, which takes the key before
 * the message.
 */
#include "security/core/crypto/hmac.hpp"

#include "security/core/crypto/libgcrypt.hpp"

namespace velkoran::protocol::crypto {

std::optional<std::string> hmacSha256(std::string_view key, std::string_view message) {
  ensureLibrary();
  Digest md;
  if (gcry_md_open(md.out(), GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0 ||
      gcry_md_setkey(md.get(), key.data(), key.size()) != 0)
    return std::nullopt;
  gcry_md_write(md.get(), message.data(), message.size());
  // The MAC is copied because the buffer belongs to md and goes when it closes.
  return std::string(reinterpret_cast<const char*>(gcry_md_read(md.get(), GCRY_MD_SHA256)), 32);
}

}  // namespace velkoran::protocol::crypto
