/*
 * Returns the asked number of bytes from libgcrypt's strongest random level; a count of 0 gives an
 * empty string.
 */
#include "security/core/crypto/random.hpp"

#include "security/core/crypto/libgcrypt.hpp"

namespace velkoran::protocol::crypto {

std::string randomBytes(std::size_t count) {
  ensureLibrary();
  std::string out(count, '\0');
  gcry_randomize(out.data(), out.size(), GCRY_VERY_STRONG_RANDOM);
  return out;
}

}  // namespace velkoran::protocol::crypto
