// The release check over arbitrary envelopes with the build's own key at a
// fixed time: a refusal is always one of its messages, and what it accepts
// keeps every rule. The same bytes also go to the two parsers behind it that
// meet outside text, the key reader and the address normaliser.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "win7-client/release/manifest.hpp"

using namespace velkoran;
using namespace velkoran::release;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string_view> messages = {
      message::kManifestTooLarge,  message::kInvalidManifest,   message::kTrailingManifest,
      message::kInvalidBase64,     message::kSignatureRejected, message::kInvalidRelease,
      message::kTrailingSigned,    message::kIncompatible,      message::kOriginRejected,
      message::kInventoryRejected, message::kFileRejected,      message::kTooLarge};
  constexpr std::int64_t kNow = 1'800'000'000;
  const auto release = verifyRelease(text, "x64", 11, 3, nullptr, kNow);
  if (release) {
    if (release->Arch != "x64" || release->Build < 11 || release->Expires <= kNow ||
        release->Files.size() != 2 ||
        normalURL(release->URL) != normalURL(artifactAddress(release->SHA)))
      std::abort();
  } else if (!messages.contains(release.error().text)) {
    std::abort();
  }

  // A normal form is its own normal form.
  if (const auto normal = normalURL(text); normal && normalURL(*normal) != normal) std::abort();

  const auto key = ReleaseKey::fromPem(text);
  if (key) {
    if (key->modulus().empty() || key->exponent().empty() || key->modulus()[0] == 0) std::abort();
  } else if (const std::string& e = key.error().text; e != message::kMissingKey &&
                                                      e != message::kKeyType &&
                                                      !e.starts_with("release key: ")) {
    std::abort();
  }
  return 0;
}
