// The authority library: strict JSON, canonical text and signed bodies.
#pragma once

#include <string>
#include <string_view>

#include "security/core/error.hpp"

namespace velkoran::protocol {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string Hash(std::string_view bytes);

}  // namespace velkoran::protocol
