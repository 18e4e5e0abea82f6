// HMAC-SHA-256 (RFC 2104) for the pairing proofs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkoran::protocol::crypto {

// The 32-byte MAC of the message under the key; none when libgcrypt gives
// no HMAC (the caller names that failure).
std::optional<std::string> hmacSha256(std::string_view key, std::string_view message);

}  // namespace velkoran::protocol::crypto
