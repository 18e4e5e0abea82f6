// Canonical base64: an accepted text is exactly the encoding of its bytes,
// and the line-break-tolerant decoder agrees on texts without line breaks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/core/protocol.hpp"

using namespace velkoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = protocol::decode(text);
  std::string loose;
  const bool looseOk = json::decodeBase64(text, loose, true);
  if (decoded) {
    if (protocol::encode(*decoded) != text) std::abort();
    if (!looseOk || loose != *decoded) std::abort();
    auto exact = protocol::decode(text, static_cast<std::int64_t>(decoded->size()));
    if (!exact || *exact != *decoded) std::abort();
    if (protocol::decode(text, static_cast<std::int64_t>(decoded->size()) + 1)) std::abort();
  } else if (text.find_first_of("\r\n") == std::string_view::npos && looseOk) {
    std::abort();
  }
  return 0;
}
