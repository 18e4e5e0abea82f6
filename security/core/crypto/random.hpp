// Random bytes strong enough for long-lived keys.
#pragma once

#include <cstddef>
#include <string>

namespace velkoran::protocol::crypto {

std::string randomBytes(std::size_t count);

}  // namespace velkoran::protocol::crypto
