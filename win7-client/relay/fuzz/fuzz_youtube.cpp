// The YouTube request parser over arbitrary text at a fixed time, and the
// address check over arbitrary addresses: whatever the parser accepts must
// be an address the check passes, and a refusal is always one of its codes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "win7-client/relay/youtube_address.hpp"

using namespace velkoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string_view> codes = {
      relay::message::kYouTubeTooLarge, relay::message::kYouTubeInvalidRequest,
      relay::message::kYouTubeExpired, relay::message::kYouTubeInvalidTarget,
      relay::message::kYouTubeInvalidQuery};
  const auto parsed = relay::parseYouTube(text, 1'800'000'000);
  if (parsed) {
    if (!relay::validYouTubeURL(parsed->address)) std::abort();
  } else if (parsed.error().kind != ErrorKind::kRejected || !codes.contains(parsed.error().text)) {
    std::abort();
  }
  if (relay::validYouTubeURL(text) &&
      !(text.starts_with("https://www.youtube.com/watch?v=") ||
        text.starts_with("https://www.youtube.com/results?search_query=")))
    std::abort();
  return 0;
}
