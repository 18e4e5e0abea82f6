// The client's transport against the service stand-in: real sockets, real
// Schannel, real certificates.
#include "win7-client/net/transport_windows.hpp"

#include <gtest/gtest.h>

#include "win7-client/net/standin_windows_test.hpp"
#include "win7-client/service/client.hpp"
#include "win7-client/service/client_windows.hpp"

namespace velkoran::service {
namespace {

using namespace std::chrono_literals;
namespace msg = service::message;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = net::StandIn::fromEnvironment();
    // The server has to be running already; without its port SetUp stops here and the test body is
    // skipped.
    ASSERT_NE(standIn_.port(), 0);
    // Drops what earlier tests left in the shared server, since the tests below count requests
    // exactly.
    standIn_.reset();
  }

  // A client on a transport that trusts `roots` only.
  std::unique_ptr<service::Client> clientFor(const std::string& base, std::vector<std::string> roots,
                                          std::chrono::milliseconds limit = 15s) {
    auto transport = net::newHttpTransport({std::move(roots), limit});
    EXPECT_TRUE(transport);
    return std::make_unique<service::Client>(base, std::move(*transport), service::systemPlatform());
  }
  std::unique_ptr<service::Client> plainClient(std::chrono::milliseconds limit = 15s) {
    return clientFor(standIn_.base(), net::pinnedRootPems(), limit);
  }
  // Folds a status into one text, so success and each message can be compared with a single
  // EXPECT_EQ that prints the actual message on failure.
  static std::string text(const Status& s) { return s ? "ok" : s.error().text; }

  net::StandIn standIn_;
};

TEST_F(TransportTest, RequestsCarryTheAgreedHeaders) {
  auto client = plainClient();
  // Two GET answers, one for the anonymous request and one for the request with a token. The POST
  // has an entry of its own, as entries are matched by method as well.
  standIn_.script(
      {{"path", "api/probe"}, {"method", "GET"}, {"times", 2}, {"json", json::Value::object()}});
  standIn_.script({{"path", "api/probe"}, {"method", "POST"}, {"json", json::Value::object()}});
  ASSERT_TRUE(client->rawCall("api/probe", std::nullopt, ""));
  ASSERT_TRUE(client->rawCall("api/probe", std::nullopt, "tok-1"));
  ASSERT_TRUE(client->rawCall("api/probe", std::string(R"({"a":1})"), ""));

  const auto seen = standIn_.requests("api/probe");
  ASSERT_EQ(seen.size(), 3u);
  const auto& anonymousGet = seen[0];
  EXPECT_EQ(anonymousGet["method"], "GET");
  EXPECT_EQ(anonymousGet["body_size"], 0);
  EXPECT_EQ(anonymousGet["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(anonymousGet["headers"].contains("Authorization"));
  EXPECT_EQ(anonymousGet["headers"]["User-Agent"], "VELKORAN/win7-control-0.8.1+11");
  EXPECT_EQ(seen[1]["headers"]["Authorization"], "Bearer tok-1");
  EXPECT_EQ(seen[2]["method"], "POST");
  EXPECT_EQ(seen[2]["body"], R"({"a":1})");
}

TEST_F(TransportTest, BodyLimitIsExactAndBrokenBodiesAreRefused) {
  auto client = plainClient();
  // Exactly `kMaxResponseBytes`, the largest body that must still pass.
  standIn_.script({{"path", "api/big"}, {"size", 8388608}});
  json::Value target;
  EXPECT_EQ(text(client->rawCall("api/big", std::nullopt, "", service::readInto(target))), "ok");
  // The body is `{"p":"..."}`, whose framing takes 8 bytes, so the text holds 8388608 - 8 =
  // 8388600 characters. This proves that the body arrived whole and not just without an error.
  EXPECT_EQ(target["p"].get<std::string>().size(), 8388608u - 8);

  struct Case {
    const char* name;
    json::Value entry;
  };
  // A chunked answer doesn't announce its total length, so the limit has to be enforced while
  // reading. The truncated one is far below the limit and is refused because it ends after 100 of
  // 1000 bytes.
  const Case refused[] = {
      {"one byte over", {{"path", "api/big"}, {"size", 8388609}}},
      {"chunked over", {{"path", "api/big"}, {"size", 8388609}, {"chunked", true}}},
      {"truncated", {{"path", "api/big"}, {"size", 1000}, {"truncate_at", 100}}},
  };
  for (const auto& c : refused) {
    standIn_.script(c.entry);
    // No reader is passed, so the refusal comes from the transport and not from parsing the body.
    EXPECT_EQ(text(client->rawCall("api/big", std::nullopt, "")), msg::kBadResponseSize) << c.name;
  }
}

TEST_F(TransportTest, StatusesMapToTheirMessages) {
  auto client = plainClient();
  // The same empty answer serves twice: without a reader it is a success, with one it is a bad
  // response.
  standIn_.script({{"path", "api/s"}, {"times", 2}, {"status", 204}});
  EXPECT_EQ(text(client->rawCall("api/s", std::nullopt, "")), "ok");
  json::Value target;
  EXPECT_EQ(text(client->rawCall("api/s", std::nullopt, "", service::readInto(target))),
            msg::kBadResponse);

  standIn_.script({{"path", "api/s"}, {"status", 403}, {"json", {{"detail", "x"}}}});
  const auto forbidden = client->rawCall("api/s", std::nullopt, "");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().status, 403);
  EXPECT_EQ(forbidden.error().text, "x");

  // The HTML text must not reach the user; only a JSON `detail` is shown, as in the 403 case
  // above.
  standIn_.script({{"path", "api/s"}, {"status", 500}, {"text", "<html>boom</html>"},
                   {"content_type", "text/html"}});
  const auto broken = client->rawCall("api/s", std::nullopt, "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 500);
  EXPECT_EQ(broken.error().text, msg::kRefused);
}

TEST_F(TransportTest, RedirectIsRefusedAndNotFollowed) {
  auto client = plainClient();
  // The target lies on the same server, so even a redirect within the service must not be
  // followed. The counts below show one request for the first path and none for the target.
  standIn_.script({{"path", "api/moved"}, {"redirect", standIn_.base() + "api/target"}});
  EXPECT_EQ(text(client->rawCall("api/moved", std::nullopt, "")), msg::kNoSecureConnection);
  EXPECT_EQ(standIn_.requests("api/moved").size(), 1u);
  EXPECT_EQ(standIn_.requests("api/target").size(), 0u);
}

TEST_F(TransportTest, StallingServerIsCutAtTheExchangeLimit) {
  // The limit is shortened from the default 15 s to keep the test quick.
  auto client = plainClient(1500ms);
  standIn_.script({{"path", "api/slow"}, {"delay", 4}, {"json", json::Value::object()}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text(client->rawCall("api/slow", std::nullopt, "")), msg::kNoSecureConnection);
  // Allows 2 s beyond the 1500 ms limit for a slow machine, while a client that ignored the limit
  // would wait for the delayed answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
}

TEST_F(TransportTest, CallsInARowReuseOneConnection) {
  auto client = plainClient();
  standIn_.script({{"path", "api/again"}, {"times", 3}, {"json", json::Value::object()}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->rawCall("api/again", std::nullopt, ""));
  int carrying = 0;
  // Connections that carried no request are left out, so only those really used for the three
  // calls count.
  for (const auto& c : standIn_.connections(standIn_.port()))
    if (c["requests"].get<int>() > 0) ++carrying;
  EXPECT_EQ(carrying, 1);
}

TEST_F(TransportTest, TlsChainToThePinnedTestRootIsAccepted) {
  const int port = standIn_.startTls("good");
  // The transport trusts just the test root here, and the name "localhost" has to match the
  // server's certificate.
  auto client = clientFor("https://localhost:" + std::to_string(port) + "/mirvesta/",
                          {standIn_.rootPem()});
  standIn_.script({{"path", "api/tls"}, {"json", {{"ok", true}}}});
  json::Value target;
  EXPECT_EQ(text(client->rawCall("api/tls", std::nullopt, "", service::readInto(target))), "ok");
  EXPECT_EQ(target["ok"], true);
}

TEST_F(TransportTest, UntrustedCertificatesAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* profile;
    bool pinTestRoot;
  };
  // The first four rows pin the test root, so each must fail because of its own defect. In the
  // last one the server is in order and only the pins differ.
  const Case cases[] = {
      {"unrelated-root", true},
      {"wrong-host", true},
      {"expired", true},
      {"old-tls", true},
      // The real pins refuse even a chain the test root would accept.
      {"good", false},
  };
  for (const auto& c : cases) {
    // Each profile gets a port of its own, so the connections read below belong to this case
    // alone.
    const int port = standIn_.startTls(c.profile);
    auto client = clientFor("https://localhost:" + std::to_string(port) + "/mirvesta/",
                            c.pinTestRoot ? std::vector{standIn_.rootPem()} : net::pinnedRootPems());
    EXPECT_EQ(text(client->rawCall("api/me", std::nullopt, "")), msg::kNoSecureConnection)
        << c.profile;
    const auto connections = standIn_.connections(port);
    // Shows that the client did reach the server; without this the loop below would pass on an
    // empty list and prove nothing.
    EXPECT_FALSE(connections.empty()) << c.profile;
    for (const auto& conn : connections) {
      EXPECT_EQ(conn["requests"], 0) << c.profile;
      // Zero bytes means that not even part of a request, and so no token, was sent before the
      // certificate was refused.
      EXPECT_EQ(conn["bytes_received"], 0) << c.profile;
    }
  }
}

}  // namespace
}  // namespace velkoran::service
