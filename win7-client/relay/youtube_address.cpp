#include "win7-client/relay/youtube_address.hpp"

#include <optional>

#include "build_settings.hpp"
#include "win7-client/base/text.hpp"

namespace velkoran::relay {
namespace {

constexpr std::int64_t kMaxLifetime = 60;
constexpr std::int64_t kMaxClockAhead = 10;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escapeQuery(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The query rules; empty when the query passes.
std::string_view queryRefusal(std::string_view query) {
  if (query.empty() || base::trimSpace(query).size() != query.size() || !json::validUtf8(query) ||
      base::codePointCount(query) > kMaxYouTubeQueryChars ||
      query.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return message::kYouTubeInvalidTarget;
  // Valid UTF-8 by now: every byte below 0x80 is a whole character, and a
  // byte of a longer one is never below 0x80.
  for (const unsigned char c : query)
    if (c < 0x20 || c == 0x7F) return message::kYouTubeInvalidQuery;
  return {};
}

std::string origin() { return "https://" + std::string(settings::kYouTubeHost); }

}  // namespace

bool validVideoId(std::string_view id) {
  if (id.size() != 11) return false;
  for (const unsigned char c : id)
    if (!unreserved(c) || c == '.' || c == '~') return false;
  return true;
}

std::string watchAddress(std::string_view videoId) {
  return origin() + "/watch?v=" + std::string(videoId) + "&autoplay=1";
}

std::string resultsAddress(std::string_view query) {
  return origin() + "/results?search_query=" + escapeQuery(query);
}

Result<YouTubeTarget> parseYouTube(std::string_view text, std::int64_t now) {
  if (text.size() > kMaxYouTubeRequest) return json::rejected(message::kYouTubeTooLarge);
  YouTubeTarget target;
  YouTubeRequest& r = target.request;
  if (!json::strict(text, r) || r.action != kYouTubeAction)
    return json::rejected(message::kYouTubeInvalidRequest);
  // Subtractions only of values already known to be in range.
  if (r.issued < 1 || r.issued >= r.expires || r.expires - r.issued > kMaxLifetime ||
      r.issued - kMaxClockAhead > now || r.expires < now)
    return json::rejected(message::kYouTubeExpired);
  if (!r.videoId.empty()) {
    if (!r.query.empty() || !validVideoId(r.videoId))
      return json::rejected(message::kYouTubeInvalidTarget);
    target.address = watchAddress(r.videoId);
    return target;
  }
  if (const auto refusal = queryRefusal(r.query); !refusal.empty()) return json::rejected(refusal);
  target.address = resultsAddress(r.query);
  return target;
}

// Both forms must come back byte for byte from their own builder, so only a
// scheme, host, path and query of exactly that shape can pass: no user
// information, port, fragment, other key or other escaping.
bool validYouTubeURL(std::string_view address) {
  const std::string watch = origin() + "/watch?v=";
  const std::string results = origin() + "/results?search_query=";
  if (address.starts_with(watch)) {
    const std::string_view id = address.substr(watch.size(), 11);
    return validVideoId(id) && address == watchAddress(id);
  }
  if (address.starts_with(results)) {
    const auto query = base::unescapeQuery(address.substr(results.size()));
    return query && !query->empty() && address == resultsAddress(*query);
  }
  return false;
}

}  // namespace velkoran::relay
