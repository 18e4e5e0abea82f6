// Canonical write, then strict read: a generic value within the limits
// writes a text that reads back to the same value and writes the same text.
// The first byte chooses between a JSON text and raw string bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/core/record.hpp"

using namespace velkoran;

namespace {

void checkValue(std::string_view text) {
  auto value = json::parseValue(text);
  if (!value || value->is_null()) return;
  auto canonical = json::canonical(*value);
  if (!canonical) std::abort();
  if (canonical->size() > json::kStrictLimits.maxBytes) return;  // escapes can lengthen text
  json::Value back;
  if (!json::strict(*canonical, back)) std::abort();
  if (back != *value) std::abort();
  if (json::canonical(back).value() != *canonical) std::abort();
}

void checkString(std::string_view bytes) {
  std::string text;
  json::appendString(text, bytes);
  if (!json::validUtf8(text)) std::abort();
  json::Value back;
  if (!json::strict(text, back) || !back.is_string()) std::abort();
  if (json::validUtf8(bytes) && back.get<std::string>() != bytes) std::abort();
  std::string again;
  json::appendString(again, back.get<std::string>());
  if (again != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) checkString(rest);
  else checkValue(rest);
  return 0;
}
