// Ed25519 in its pure form (RFC 8032: no pre-hash, no context), built on
// libgcrypt's SHA-512 and curve arithmetic. libgcrypt's own EdDSA entry points
// pass the message inside an S-expression, whose tokens hold at most 65,535
// bytes; signed bodies here are up to 131,072 bytes and received ones up to
// 262,144.
#pragma once

#include <string>
#include <string_view>

namespace velkoran::protocol::crypto::ed25519 {

// The 32-byte public key of a 32-byte seed; empty when the library fails.
std::string publicKey(std::string_view seed);
// The 64-byte signature; empty when the library fails.
std::string sign(std::string_view seed, std::string_view publicKey, std::string_view message);
// RFC 8032 verification, comparing encodings like the reference; a
// signature whose S is not below the group order is refused.
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace velkoran::protocol::crypto::ed25519
