/*
 * Checks the channel functions against a scripted exchange, so no network is used. The tests queue
 * answers, call fetchPublic() or checkUpdate() and compare the resulting text; the exchange also
 * records the requests and body limits it was given, which shows what would have been sent.
 * Releases are signed on the spot with test keys, and time and floor are passed in, so results do
 * not depend on the clock.
 */
#include "win7-client/update/channel.hpp"

#include <gtest/gtest.h>

#include "win7-client/service/scripted_exchange_test.hpp"
#include "win7-client/release/signer_test.hpp"

namespace velkoran::update {
namespace {

constexpr std::string_view kBase = "https://svc.example/mirvesta/";
const std::string kLatest =
    "https://svc.example/mirvesta/api/desktop-updates/windows7-x64/control/latest.json";

// Folds success and error into one string, so a single comparison covers both; the "ok:" prefix
// keeps a body from passing for an error text.
std::string outcome(const Result<std::string>& got) { return got ? "ok:" + *got : got.error().text; }

// The addresses stray from a good one in turn by a longer folder name, another folder, a host that
// only begins alike, http, no folder, another port, and nothing at all. The scripted exchange must
// see no request.
TEST(FetchPublic, OnlyTheChannelFolderOfTheServiceIsAsked) {
  service::ScriptedExchange exchange;
  for (const std::string address :
       {"https://svc.example/mirvesta/api/desktop-updatesX/a.json",
        "https://svc.example/mirvesta/api/other/a.json", "https://svc.example.evil/mirvesta/api/desktop-updates/a",
        "http://svc.example/mirvesta/api/desktop-updates/a", "https://svc.example/mirvesta/",
        "https://svc.example:444/mirvesta/api/desktop-updates/a", ""})
    EXPECT_EQ(outcome(fetchPublic(exchange, kBase, address, 100, {})), message::kChannelOriginRejected)
        << address;
  EXPECT_TRUE(exchange.requests.empty());
}

TEST(FetchPublic, AnAnonymousGetWithTheClientsAgent) {
  service::ScriptedExchange exchange;
  exchange.answer(200, "envelope");
  std::size_t told = 0;
  EXPECT_EQ(outcome(fetchPublic(exchange, kBase, kLatest, 100, [&](std::size_t n) { told = n; })),
            "ok:envelope");
  ASSERT_EQ(exchange.requests.size(), 1u);
  const auto& sent = exchange.requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, kLatest);
  ASSERT_EQ(sent.headers.size(), 1u) << "no token or other header of the client";
  EXPECT_EQ(exchange.header(0, "User-Agent"), "VELKORAN/win7-control-0.8.1+11");
  ASSERT_TRUE(sent.progress) << "the transport reports the bytes as they come";
  // Calls the callback as the transport would, to show that fetchPublic() passed on the caller's
  // own.
  sent.progress(42);
  EXPECT_EQ(told, 42u);
}

// Of the body failures only the over-limit detail is translated; any other, such as a body cut
// short, reaches the caller in the transport's words.
TEST(FetchPublic, StatusesAndFailuresBecomeTheChannelsMessages) {
  using Answer = service::ScriptedExchange::Answer;
  struct Case {
    const char* name;
    Answer answer;
    std::string_view want;
  };
  const auto failure = [](net::FailureStage stage, std::string detail) -> Answer {
    return std::unexpected(net::Failure{stage, std::move(detail)});
  };
  const Case cases[] = {
      {"404", net::Response{404, "{}"}, message::kChannelPreparing},
      {"503", net::Response{503, ""}, message::kServerUnavailable},
      {"204", net::Response{204, ""}, message::kServerUnavailable},
      {"302 not followed", failure(net::FailureStage::kConnection, "redirect denied"),
       message::kDownloadFailed},
      {"no connection", failure(net::FailureStage::kConnection, "refused"),
       message::kDownloadFailed},
      {"over the limit",
       failure(net::FailureStage::kBody, std::string(net::kBodyOverLimit)),
       message::kUpdateTooLarge},
      {"cut short", failure(net::FailureStage::kBody, "response body: partial message"),
       "response body: partial message"},
  };
  for (const Case& c : cases) {
    service::ScriptedExchange exchange;
    exchange.answers.push_back(c.answer);
    EXPECT_EQ(outcome(fetchPublic(exchange, kBase, kLatest, 100, {})), c.want) << c.name;
  }
}

TEST(CheckUpdate, TheLatestEnvelopeVerifiedForThisBuildAndKeptAsItCame) {
  using namespace release::signing;
  const std::string envelope = signedRelease(goodRelease().dump());
  service::ScriptedExchange exchange;
  exchange.answer(200, envelope);
  const auto checked = checkUpdate(exchange, kBase, "x64", kFloor, &releaseKey(), kNow);
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(checked->envelope, envelope);
  // The good release is build 12, which kFloor admits; the next test refuses the same release with
  // a floor of 13.
  EXPECT_EQ(checked->release.Build, 12);
  EXPECT_EQ(exchange.requests.at(0).url, kLatest);
  EXPECT_EQ(exchange.bodyLimits.at(0), release::kMaxEnvelopeBytes);
}

TEST(CheckUpdate, AFailedCheckSaysSoAndADownloadFailureIsItsOwn) {
  using namespace release::signing;
  json::Value expired = goodRelease();
  // The moment of expiry itself already counts as expired.
  expired["expires"] = kNow;
  json::Value tooNew = goodRelease();
  // A release may name the lowest build that can take it; 12 is more than this client has.
  tooNew["min_build"] = 12;
  struct Case {
    const char* name;
    std::string envelope;
    std::int64_t floor;
  };
  const Case cases[] = {
      {"expired", signedRelease(expired.dump()), kFloor},
      {"needs a newer client", signedRelease(tooNew.dump()), kFloor},
      {"below the floor", signedRelease(goodRelease().dump()), 13},
      {"signed by another key", signedRelease(goodRelease().dump(), otherSigner()), kFloor},
      {"not an envelope", "<html>", kFloor},
  };
  for (const Case& c : cases) {
    service::ScriptedExchange exchange;
    exchange.answer(200, c.envelope);
    const auto checked = checkUpdate(exchange, kBase, "x64", c.floor, &releaseKey(), kNow);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().text, message::kUpdateUnconfirmed) << c.name;
  }
  // The 404 is met before verification, so its message is not replaced by kUpdateUnconfirmed.
  service::ScriptedExchange exchange;
  exchange.answer(404, "");
  EXPECT_EQ(checkUpdate(exchange, kBase, "x64", kFloor, &releaseKey(), kNow).error().text,
            message::kChannelPreparing);
}

}  // namespace
}  // namespace velkoran::update
