// Strict decoding into a generic value, beside the lenient decode: whatever
// the strict one accepts the lenient one accepts too, with the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/core/record.hpp"

using namespace velkoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value strict;
  const Status s = json::strict(text, strict);
  json::Value lenient;
  const Status l = json::lenient(text, lenient);
  if (s && !l) std::abort();
  if (s && json::canonical(strict).value() != json::canonical(lenient).value()) std::abort();
  return 0;
}
