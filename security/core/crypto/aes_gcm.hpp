// AES-256-GCM, as the service seals a remembered sign-in's result: a
// 32-byte key, the nonce the caller keeps beside the text, and the 16-byte
// tag after the ciphertext.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkoran::protocol::crypto {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// The ciphertext of `plain` with its tag appended; none for a key of
// another size or a nonce libgcrypt refuses.
std::optional<std::string> sealAes256Gcm(std::string_view key, std::string_view nonce,
                                         std::string_view plain, std::string_view aad);

// The plaintext of ciphertext || tag; none unless the tag proves key,
// nonce, ciphertext and aad together.
std::optional<std::string> openAes256Gcm(std::string_view key, std::string_view nonce,
                                         std::string_view sealed, std::string_view aad);

}  // namespace velkoran::protocol::crypto
