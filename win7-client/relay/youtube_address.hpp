// YouTube requests from the relay: the strict request text, and the only two
// addresses this client ever opens for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/record.hpp"

namespace velkoran::relay {

namespace message {
inline constexpr std::string_view kYouTubeTooLarge = "youtube_request_too_large";
inline constexpr std::string_view kYouTubeInvalidRequest = "youtube_invalid_request";
inline constexpr std::string_view kYouTubeExpired = "youtube_request_expired";
inline constexpr std::string_view kYouTubeInvalidTarget = "youtube_invalid_target";
inline constexpr std::string_view kYouTubeInvalidQuery = "youtube_invalid_query";
}  // namespace message

inline constexpr std::string_view kYouTubeAction = "youtube.open";
inline constexpr std::size_t kMaxYouTubeRequest = 2048;
inline constexpr std::size_t kMaxYouTubeQueryChars = 200;

struct YouTubeRequest {
  std::string action;
  std::string videoId;
  std::string query;
  std::int64_t issued = 0;   // Unix seconds
  std::int64_t expires = 0;  // Unix seconds

  static constexpr auto fields() {
    return json::fields(json::field("action", &YouTubeRequest::action),
                        json::field("video_id", &YouTubeRequest::videoId, json::kOmitEmpty),
                        json::field("query", &YouTubeRequest::query, json::kOmitEmpty),
                        json::field("issued_at", &YouTubeRequest::issued),
                        json::field("expires_at", &YouTubeRequest::expires));
  }
};

struct YouTubeTarget {
  YouTubeRequest request;
  std::string address;
};

// The request and the address it opens; the first rule it breaks decides the
// refusal code. `now` is Unix seconds.
Result<YouTubeTarget> parseYouTube(std::string_view text, std::int64_t now);

bool validVideoId(std::string_view id);
// The two address forms on the YouTube web host of this build.
std::string watchAddress(std::string_view videoId);
std::string resultsAddress(std::string_view query);

// Whether the address is exactly one of the two forms, canonically escaped.
bool validYouTubeURL(std::string_view address);

}  // namespace velkoran::relay
