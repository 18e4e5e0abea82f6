// Downloads from the stand-in's update channel over the real transport: the
// limits hold at the byte, a body without end is cut, and nothing but the
// client's agent is sent.
#include "win7-client/update/channel.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "security/core/json_text.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/net/standin_windows_test.hpp"
#include "win7-client/net/transport_windows.hpp"

namespace velkoran::update {
namespace {

constexpr std::string_view kLatestPath = "api/desktop-updates/windows7-x64/control/latest.json";

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = net::StandIn::fromEnvironment();
    ASSERT_NE(standIn_.port(), 0);
    standIn_.reset();
    auto made = net::newHttpTransport({net::pinnedRootPems(), kDownloadTimeLimit});
    ASSERT_TRUE(made);
    transport_ = std::move(*made);
  }

  Result<std::string> fetch(std::string_view path, std::size_t limit, const Progress& progress = {}) {
    return fetchPublic(*transport_, standIn_.base(), standIn_.base() + std::string(path), limit,
                       progress);
  }

  // Publishes a release whose envelope is `size` bytes long; the channel does
  // not check signatures, the client does.
  std::string publish(std::size_t size) {
    // Not a real zip. The tests that call publish fetch only the envelope, so the archive just has
    // to agree with its own size and digest in the release.
    const std::string archive = "archive bytes";
    const std::string sha = protocol::hash(archive);
    const json::Value release = {{"arch", "x64"},
                                 {"version", "0.8.2"},
                                 {"build", 12},
                                 {"sha256", sha},
                                 {"size", archive.size()}};
    std::string envelope =
        json::Value{{"payload", json::encodeBase64(release.dump())}, {"signature", "AAAA"}}.dump();
    // Whitespace after a JSON value is insignificant, so the padded envelope still parses. A size
    // below the JSON's own length would cut it instead, so callers ask for sizes well above that.
    envelope.resize(size, ' ');
    const std::string dir = "/tmp/velkoran-channel-" + std::to_string(GetCurrentProcessId());
    std::filesystem::create_directories("Z:" + dir);
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the publish call names their directory.
    std::ofstream("Z:" + dir + "/release-signed.json", std::ios::binary) << envelope;
    std::ofstream("Z:" + dir + "/" + sha + ".zip", std::ios::binary) << archive;
    standIn_.call("POST", "updates/publish", {{"dir", dir}});
    return envelope;
  }

  // Folds success and failure into one string, so that a fetch which wrongly succeeds shows its
  // size in the failed comparison.
  static std::string outcome(const Result<std::string>& got) {
    return got ? "ok, " + std::to_string(got->size()) + " bytes" : got.error().text;
  }

  net::StandIn standIn_;
  std::unique_ptr<net::HttpExchange> transport_;
};

TEST_F(ChannelTest, ThePublishedEnvelopeExactlyAtTheLimitAndNotAByteOver) {
  const std::string envelope = publish(5000);
  std::vector<std::size_t> told;
  const auto got = fetch(kLatestPath, 5000, [&](std::size_t n) { told.push_back(n); });
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, envelope);
  ASSERT_FALSE(told.empty());
  // The callback gets running totals, not piece sizes: they never fall, and the last equals the
  // whole body.
  EXPECT_EQ(told.back(), 5000u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  // The same 5000 bytes against a limit one lower. This refused fetch is also the second request
  // counted below.
  EXPECT_EQ(outcome(fetch(kLatestPath, 4999)), message::kUpdateTooLarge);

  const auto seen = standIn_.requests(std::string(kLatestPath));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["headers"]["User-Agent"], "VELKORAN/win7-control-0.8.1+11");
  EXPECT_FALSE(seen[0]["headers"].contains("Authorization"));
}

TEST_F(ChannelTest, BodiesOverTheLimitWithoutADeclaredLengthAreCut) {
  publish(2000);
  standIn_.call("POST", "updates/fault", {{"fault", "endless"}});
  // The limit is 2 MiB (2,097,152 bytes). With no end to the body, only counting what arrives can
  // give this message; waiting for the end would run into the time limit.
  EXPECT_EQ(outcome(fetch(kLatestPath, 2 << 20)), message::kUpdateTooLarge) << "a body without end";
  standIn_.call("POST", "updates/fault", {{"fault", ""}});

  // A chunked answer carries no Content-Length, so the excess of one byte, 300000 against 299999,
  // shows only while reading.
  standIn_.script({{"path", std::string(kLatestPath)}, {"size", 300000}, {"chunked", true}});
  std::size_t pieces = 0;
  EXPECT_EQ(outcome(fetch(kLatestPath, 299999, [&](std::size_t) { ++pieces; })),
            message::kUpdateTooLarge);
  EXPECT_GT(pieces, 1u) << "read in pieces, told after each";
}

TEST_F(ChannelTest, StatusesAndBrokenAnswers) {
  // This test publishes nothing itself, so the expected message depends on the state that SetUp's
  // reset leaves.
  EXPECT_EQ(outcome(fetch(kLatestPath, 1000)), message::kChannelPreparing) << "nothing published";
  standIn_.script({{"path", std::string(kLatestPath)}, {"status", 503}, {"text", "down"}});
  EXPECT_EQ(outcome(fetch(kLatestPath, 1000)), message::kServerUnavailable);
  standIn_.script({{"path", std::string(kLatestPath)}, {"status", 302}, {"redirect", "/elsewhere"}});
  EXPECT_EQ(outcome(fetch(kLatestPath, 1000)), message::kDownloadFailed) << "never followed";

  // The limit of 5000 lies above both the 1000 bytes promised and the 100 sent, so a refusal here
  // cannot come from the size limit.
  standIn_.script({{"path", std::string(kLatestPath)}, {"size", 1000}, {"truncate_at", 100}});
  const auto cut = fetch(kLatestPath, 5000);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().text, message::kUpdateTooLarge);
  EXPECT_NE(cut.error().text, message::kDownloadFailed) << "the body's own read error";
}

// The stand-in signs with the private half of this build tree's development
// key, whose public half is the program's built-in release key.
TEST_F(ChannelTest, AReleaseSignedWithTheBuildsKeyIsTakenAndEachFaultyOneRefused) {
  const std::string archive(1000, 'z');
  const std::string sha = protocol::hash(archive);
  // The values sit on the accepting side of each check: build 12 is above the floor of 3, and
  // expiry is 86400 seconds, one day, ahead of the clock.
  const json::Value release = {
      {"schema", 1},
      {"platform", "windows7"},
      {"arch", "x64"},
      {"role", "control"},
      {"version", "0.8.2"},
      {"build", 12},
      {"min_build", 3},
      {"expires", static_cast<std::int64_t>(std::time(nullptr)) + 86400},
      {"sha256", sha},
      {"size", archive.size()},
      {"url", release::artifactAddress(sha)},
      {"files",
       {{"VELKORAN-Win7.exe", {{"size", 70000}, {"sha256", std::string(64, 'c')}}},
        {"VELKORAN-Win7-ADMIN.exe", {{"size", 70000}, {"sha256", std::string(64, 'd')}}}}}};
  standIn_.call("POST", "updates/release",
                {{"release", release},
                 {"archive", json::encodeBase64(archive)},
                 {"key", VELKORAN_RELEASE_KEY_DIR "/private.pem"}});
  // The default floor of 3 equals the release's min_build, and the clock is read anew for each
  // call.
  const auto check = [&](std::int64_t floor = 3) {
    return checkUpdate(*transport_, standIn_.base(), "x64", floor, nullptr, std::time(nullptr));
  };

  const auto offered = check();
  ASSERT_TRUE(offered) << offered.error().text;
  EXPECT_EQ(offered->release.Build, 12);
  EXPECT_EQ(offered->release.Version, "0.8.2");
  // The release just accepted is refused once the floor is 13, one above its build 12.
  EXPECT_EQ(check(13).error().text, message::kUpdateUnconfirmed) << "below the update floor";

  struct Case {
    const char* fault;
    std::string_view want;
  };
  // The faults come after the good release was accepted, so each refusal is due to the fault
  // alone. Size faults keep their own message; the others share the unconfirmed one.
  for (const Case& c : {Case{"expired", message::kUpdateUnconfirmed},
                        Case{"min_build_above", message::kUpdateUnconfirmed},
                        Case{"url_query", message::kUpdateUnconfirmed},
                        Case{"oversize", message::kUpdateTooLarge},
                        Case{"endless", message::kUpdateTooLarge}}) {
    standIn_.call("POST", "updates/fault", {{"fault", c.fault}});
    const auto refused = check();
    ASSERT_FALSE(refused) << c.fault;
    EXPECT_EQ(refused.error().text, c.want) << c.fault;
  }
}

}  // namespace
}  // namespace velkoran::update
