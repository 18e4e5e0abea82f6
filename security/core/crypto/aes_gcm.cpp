/*
 * Seals and opens text with AES-256-GCM through libgcrypt. Both directions take a prepared cipher
 * from startGcm, run the text through it and finish with the tag, which sits behind the
 * ciphertext. A failing step gives nullopt and no partial output.
 */
#include "security/core/crypto/aes_gcm.hpp"

#include "security/core/crypto/libgcrypt.hpp"

namespace velkoran::protocol::crypto {
namespace {

// A cipher ready for the text: key, nonce and aad given.
Cipher startGcm(std::string_view key, std::string_view nonce, std::string_view aad) {
  ensureLibrary();
  Cipher h;
  // The order matters: GCM takes the aad after the nonce and before any text. The chain stops at
  // the first failure, and h closes a half-prepared handle on the way out.
  if (key.size() != kAesGcmKeyBytes ||
      gcry_cipher_open(h.out(), GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0 ||
      gcry_cipher_setkey(h.get(), key.data(), key.size()) != 0 ||
      gcry_cipher_setiv(h.get(), nonce.data(), nonce.size()) != 0 ||
      gcry_cipher_authenticate(h.get(), aad.data(), aad.size()) != 0)
    return Cipher();
  return h;
}

}  // namespace

std::optional<std::string> sealAes256Gcm(std::string_view key, std::string_view nonce,
                                         std::string_view plain, std::string_view aad) {
  const Cipher h = startGcm(key, nonce, aad);
  if (!h) return std::nullopt;
  std::string out(plain.size() + kAesGcmTagBytes, '\0');
  // Empty text skips the encrypt call but still gets a tag, which then covers the aad alone. For
  // "text" the output is 20 bytes, with the tag from offset 4.
  if ((!plain.empty() &&
       gcry_cipher_encrypt(h.get(), out.data(), plain.size(), plain.data(), plain.size()) != 0) ||
      gcry_cipher_gettag(h.get(), out.data() + plain.size(), kAesGcmTagBytes) != 0)
    return std::nullopt;
  return out;
}

std::optional<std::string> openAes256Gcm(std::string_view key, std::string_view nonce,
                                         std::string_view sealed, std::string_view aad) {
  // Keeps the length subtraction below from wrapping.
  if (sealed.size() < kAesGcmTagBytes) return std::nullopt;
  const Cipher h = startGcm(key, nonce, aad);
  if (!h) return std::nullopt;
  const std::string_view cipher = sealed.substr(0, sealed.size() - kAesGcmTagBytes);
  const std::string_view tag = sealed.substr(cipher.size());
  std::string plain(cipher.size(), '\0');
  // The tag can be checked only after the ciphertext has gone through the cipher, so plain is
  // filled first and returned only once the tag matches.
  if ((!cipher.empty() && gcry_cipher_decrypt(h.get(), plain.data(), plain.size(), cipher.data(),
                                              cipher.size()) != 0) ||
      gcry_cipher_checktag(h.get(), tag.data(), tag.size()) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace velkoran::protocol::crypto
