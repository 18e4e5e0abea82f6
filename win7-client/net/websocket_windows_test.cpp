// The dialer's address rules with its connect step replaced by a recorder:
// whatever the rules let through is recorded, never reached.
#include "win7-client/net/websocket_windows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkoran::net {
namespace {

using namespace std::chrono_literals;

TEST(WebSocketDialRules, PlainOnlyToLoopbackAndNothingElseIsConnected) {
  struct Case {
    const char* url;
    std::string want;
    std::vector<std::string> attempts;  // hosts the connect step was asked for
  };
  const std::string kRefused = "plain http is only allowed to a loopback address";
  const std::string kRecorded = "recorded, not connected";
  const Case cases[] = {
      {"ws://192.0.2.1/mirvesta/bridge", kRefused, {}},
      {"ws://10.1.2.3:8787/mirvesta/bridge", kRefused, {}},
      {"ws://example.com/mirvesta/bridge", kRefused, {}},
      {"ws://127.0.0.1.example.com/mirvesta/bridge", kRefused, {}},
      {"wss://127.0.0.1:8443/bridge", kRecorded, {"127.0.0.1"}},
      {"ws://127.0.0.1:8787/mirvesta/bridge", kRecorded, {"127.0.0.1"}},
      {"ws://localhost:8787/mirvesta/bridge", kRecorded, {"localhost"}},
      {"wss://relay.example.com/mirvesta/bridge", kRecorded, {"relay.example.com"}},
      {"http://127.0.0.1:8787/mirvesta/bridge", "unsupported WebSocket address scheme", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> attempts;
    auto recorder = [&](const net::Url& url, std::shared_ptr<net::RootStore>,
                        net::Deadline) -> Result<std::unique_ptr<net::Connection>> {
      attempts.push_back(url.host);
      // Failing here ends the dial before any handshake, and its text coming back as the dial's
      // error tells a passed rule from a refusal.
      return fail(kRecorded);
    };
    auto dialer = net::newWebSocketDialer({net::pinnedRootPems()}, recorder);
    ASSERT_TRUE(dialer);
    const auto ws = (*dialer)->dial(c.url, 1024, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(ws ? "ok" : ws.error().text, c.want);
    // The error text alone would not show that a refused address skipped the connect step; the
    // empty list does.
    EXPECT_EQ(attempts, c.attempts);
  }
}

}  // namespace
}  // namespace velkoran::net
