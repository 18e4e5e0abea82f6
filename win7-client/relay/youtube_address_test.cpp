/*
 * Checks how a request text becomes a YouTube address and which addresses count as canonical. The
 * tests build a JSON request around the fixed time kNow, change keys in it, pass the text to
 * parseYouTube and compare a single string, which is either the built address or the refusal code.
 * The last test feeds built addresses back into validYouTubeURL, so that parser and validator are
 * held to the same form. The tests share constants and helpers but no changing state, so their
 * order does not matter.
 */
#include "win7-client/relay/youtube_address.hpp"
#include "security/core/json_text.hpp"

#include <gtest/gtest.h>

#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::relay {
namespace {

using service::kNow;
// The id must stay equal to the default video_id in request(), because the tables expect this
// address for an unchanged request.
const std::string kWatchAddress = "https://www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1";

// A request valid at kNow, with the given keys replaced (null removes one).
std::string request(const json::Value& changes = json::Value::object()) {
  // The window is 30 seconds wide with kNow in its middle, so a case that changes some other key
  // is not refused for its time.
  json::Value r = {{"action", "youtube.open"},
                   {"video_id", "dQw4w9WgXcQ"},
                   {"issued_at", kNow - 15},
                   {"expires_at", kNow + 15}};
  // Changes go in after the defaults, so a key outside the four above, such as extra, is added to
  // the request rather than dropped.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null())
      r.erase(key);
    else
      r[key] = value;
  }
  return r.dump();
}

// The null removes the default video_id, because a request with both an id and a query is expected
// to be refused.
std::string searchFor(const std::string& query) {
  return request({{"video_id", nullptr}, {"query", query}});
}

// Works on whole byte strings, so a Cyrillic letter of two UTF-8 bytes repeated 200 times gives
// 400 bytes.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::string outcome(const Result<YouTubeTarget>& parsed) {
  return parsed ? parsed->address : parsed.error().text;
}

TEST(ParseYouTubeTest, TimeWindow) {
  struct Case {
    std::int64_t issued, expires;
    bool accepted;
  };
  // The rows sit on both sides of each limit. An issue time may be 10 seconds ahead of the clock
  // but not 11, the span may be 60 seconds but not 61, and a request still counts in the very
  // second it expires. A span of zero is refused even then. The INT64_MIN row catches a span
  // computed by plain signed subtraction, which would overflow.
  const std::vector<Case> cases = {
      {kNow - 15, kNow + 15, true},
      {kNow + 10, kNow + 40, true},
      {kNow + 11, kNow + 41, false},
      {kNow - 30, kNow + 30, true},
      {kNow - 30, kNow + 31, false},
      {kNow - 60, kNow, true},
      {kNow - 60, kNow - 1, false},
      {kNow, kNow, false},
      {0, 30, false},
      {1, 30, false},
      {kNow + 5, kNow - 5, false},
      {INT64_MIN, kNow, false},
      {kNow, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    const auto parsed =
        parseYouTube(request({{"issued_at", c.issued}, {"expires_at", c.expires}}), kNow);
    EXPECT_EQ(outcome(parsed), c.accepted ? kWatchAddress : "youtube_request_expired")
        << c.issued - kNow << " " << c.expires - kNow;
  }
}

TEST(ParseYouTubeTest, RequestShapeAndTargets) {
  const std::string valid = request();
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the address, or the refusal code
  };
  // Both size rows pad the same valid object, so the limit of 2048 counts the white space too.
  // Search text is escaped byte by byte: 200 two-byte letters become 1200 characters of address.
  // The NUL row passes its length of 9, since a plain C string would end at cats. The escape and
  // DEL literals are split because a hex escape would otherwise swallow the d of dogs.
  const std::vector<Case> cases = {
      {"video", valid, kWatchAddress},
      {"white space around the object", "\n " + valid + " \t\r\n", kWatchAddress},
      {"2048 bytes", valid + std::string(2048 - valid.size(), ' '), kWatchAddress},
      {"2049 bytes", valid + std::string(2049 - valid.size(), ' '), "youtube_request_too_large"},
      {"unknown key", request({{"extra", 1}}), "youtube_invalid_request"},
      {"another action", request({{"action", "youtube.play"}}), "youtube_invalid_request"},
      {"no action", request({{"action", nullptr}}), "youtube_invalid_request"},
      {"two objects", valid + valid, "youtube_invalid_request"},
      {"a list", "[" + valid + "]", "youtube_invalid_request"},
      {"not JSON", "youtube", "youtube_invalid_request"},
      {"time as text", request({{"issued_at", "1"}}), "youtube_invalid_request"},
      {"time as fraction", request({{"issued_at", 1.5}}), "youtube_invalid_request"},
      {"video id as number", request({{"video_id", 7}}), "youtube_invalid_request"},
      {"short video id", request({{"video_id", "dQw4w9WgXc"}}), "youtube_invalid_target"},
      {"long video id", request({{"video_id", "dQw4w9WgXcQQ"}}), "youtube_invalid_target"},
      {"dot in video id", request({{"video_id", "dQw4w9WgX.Q"}}), "youtube_invalid_target"},
      {"video id and query", request({{"query", "cats"}}), "youtube_invalid_target"},
      {"neither", request({{"video_id", nullptr}}), "youtube_invalid_target"},
      {"empty video id, empty query", request({{"video_id", ""}, {"query", ""}}),
       "youtube_invalid_target"},
      {"plain search", searchFor("cats"), "https://www.youtube.com/results?search_query=cats"},
      {"three Cyrillic words", searchFor("как дела сегодня"),
       "https://www.youtube.com/results?search_query="
       "%D0%BA%D0%B0%D0%BA+%D0%B4%D0%B5%D0%BB%D0%B0+%D1%81%D0%B5%D0%B3%D0%BE%D0%B4%D0%BD%D1%8F"},
      {"reserved characters", searchFor("a&b=c+d/é~._-"),
       "https://www.youtube.com/results?search_query=a%26b%3Dc%2Bd%2F%C3%A9~._-"},
      {"200 Cyrillic letters", searchFor(repeat("я", 200)),
       "https://www.youtube.com/results?search_query=" + repeat("%D1%8F", 200)},
      {"201 Cyrillic letters", searchFor(repeat("я", 201)), "youtube_invalid_target"},
      {"leading spaces", searchFor("  cats"), "youtube_invalid_target"},
      {"trailing space", searchFor("cats "), "youtube_invalid_target"},
      {"leading no-break space", searchFor("\u00a0cats"), "youtube_invalid_target"},
      {"line feed inside", searchFor("cats\ndogs"), "youtube_invalid_target"},
      {"carriage return inside", searchFor("cats\rdogs"), "youtube_invalid_target"},
      {"NUL inside", searchFor(std::string("cats\0dogs", 9)), "youtube_invalid_target"},
      {"tab inside", searchFor("cats\tdogs"), "youtube_invalid_query"},
      {"escape character inside",
       searchFor("cats\x1b"
                 "dogs"),
       "youtube_invalid_query"},
      {"DEL inside",
       searchFor("cats\x7f"
                 "dogs"),
       "youtube_invalid_query"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parseYouTube(c.text, kNow)), c.want) << c.name;
}

TEST(ParseYouTubeTest, KeepsTheRequestAsSent) {
  const auto parsed = parseYouTube(searchFor("cats"), kNow);
  // Stops the test on a refusal, because the lines below read through parsed.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->request.action, "youtube.open");
  EXPECT_EQ(parsed->request.query, "cats");
  // A key that was not sent reads as an empty string.
  EXPECT_EQ(parsed->request.videoId, "");
  EXPECT_EQ(parsed->request.issued, kNow - 15);
  EXPECT_EQ(parsed->request.expires, kNow + 15);
}

TEST(ValidYouTubeURLTest, OnlyTheTwoCanonicalForms) {
  const std::string results = "https://www.youtube.com/results?search_query=";
  struct Case {
    std::string address;
    bool valid;
  };
  // Each refused watch address changes one thing in the accepted one. In a search, a space must be
  // a plus, escapes must be upper case, and a letter that needs no escape must stand plain, so
  // c%61ts is refused although it decodes to cats.
  const std::vector<Case> cases = {
      {kWatchAddress, true},
      {results + "cats+and+dogs", true},
      {results + "%D0%BA%D0%B0%D0%BA", true},
      {"https://www.youtube.com/watch?autoplay=1&v=dQw4w9WgXcQ", false},
      {kWatchAddress + "&t=10", false},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=0", false},
      {kWatchAddress + "#t=10", false},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ&autoplay=1", false},
      {"https://www.youtube.com/watch?v=dQw4w9WgX.Q&autoplay=1", false},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&v=dQw4w9WgXcQ&autoplay=1", false},
      {"http://www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1", false},
      {"HTTPS://www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1", false},
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1", false},
      {"https://www.youtube.com:443/watch?v=dQw4w9WgXcQ&autoplay=1", false},
      {"https://me@www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1", false},
      {"https://www.youtube.com.evil.example/watch?v=dQw4w9WgXcQ&autoplay=1", false},
      {"https://www.youtube.com/embed?v=dQw4w9WgXcQ&autoplay=1", false},
      {"https://www.youtube.com/watch/?v=dQw4w9WgXcQ&autoplay=1", false},
      {results, false},
      {results + "cats%20and%20dogs", false},
      {results + "%d0%ba", false},
      {results + "c%61ts", false},
      {results + "cats&search_query=dogs", false},
      {results + "cats&x=1", false},
      {results + "cats#x", false},
      {results + "%G1", false},
      {results + "cats%", false},
      {"https://www.youtube.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validYouTubeURL(c.address), c.valid) << c.address;
}

TEST(ValidYouTubeURLTest, AcceptsEveryAddressTheParserBuilds) {
  // openYouTube turns away what validYouTubeURL rejects, so a form that only the parser knew would
  // fail at opening. The last query holds a literal percent sign, which must not pass for the
  // start of an escape.
  for (const auto& text : {request(), searchFor("как дела сегодня"), searchFor("a&b=c+d/é~._-"),
                           searchFor("100% \"quoted\" <tag>")}) {
    const auto parsed = parseYouTube(text, kNow);
    ASSERT_TRUE(parsed) << text;
    EXPECT_TRUE(validYouTubeURL(parsed->address)) << parsed->address;
  }
}

}  // namespace
}  // namespace velkoran::relay
