// Strict decoding into a Grant. A text that is accepted must write a
// canonical text that is accepted again and writes itself; the exact-fields
// check over a generic value must agree with the typed decode.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/core/protocol.hpp"

using namespace velkoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  protocol::Grant grant;
  const Status strict = protocol::strict(text, grant);

  auto generic = json::parseValue(text);
  // Accepted texts pass the walk, decode generically and fit exactly; a text
  // that decodes generically but does not fit is refused as a schema error.
  if (strict && (!generic || !json::exactFields<protocol::Grant>(*generic))) std::abort();
  if (generic && !json::exactFields<protocol::Grant>(*generic) &&
      !protocol::isRejected(strict.error(), protocol::kInvalidSchema))
    std::abort();

  if (!strict) return 0;
  auto canonical = protocol::canonical(grant);
  if (!canonical) std::abort();
  protocol::Grant again;
  if (!protocol::strict(*canonical, again)) std::abort();
  if (protocol::canonical(again).value() != *canonical) std::abort();
  return 0;
}
