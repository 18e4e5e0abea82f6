/*
 * Checks the relay address rules and the pulse against a scripted exchange, so no network is
 * involved. The address cases compare either the result or the error text with one expected
 * string. The pulse cases queue an answer, call the function and then inspect the requests that
 * the exchange recorded.
 */
#include "win7-client/relay/node.hpp"

#include <gtest/gtest.h>

#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::relay {
namespace {

// The platform callbacks return constants, zero and a run of the letter r, so nothing here depends
// on the real clock or on randomness.
service::Client clientAt(std::string base) {
  return service::Client(std::move(base), std::make_unique<service::ScriptedExchange>(),
                         service::Platform{[] { return std::int64_t{0}; },
                                           [](std::size_t n) { return std::string(n, 'r'); }});
}

TEST(WsUrlTest, SchemeFollowsTheBaseAndOnlyLoopbackMayBePlain) {
  struct Case {
    std::string base;
    std::string want;  // an address, or the error text
  };
  // The localhost.example row shows that the whole host is compared and not its beginning, and the
  // port 99999 row that the parser's own error comes through unchanged.
  const std::vector<Case> cases = {
      {"http://localhost:8787/mirvesta/", "ws://localhost:8787/mirvesta/bridge"},
      {"http://127.0.0.1:8787/mirvesta/", "ws://127.0.0.1:8787/mirvesta/bridge"},
      {"https://svc.example/mirvesta/", "wss://svc.example/mirvesta/bridge"},
      {"https://svc.example:8443/a/b/", "wss://svc.example:8443/a/b/bridge"},
      {"http://svc.example:8787/mirvesta/", "secure relay required"},
      {"http://localhost.example/mirvesta/", "secure relay required"},
      {"ftp://localhost/mirvesta/", "secure relay required"},
      {"https://svc.example:99999/mirvesta/", "address with a bad port"},
  };
  for (const auto& c : cases) {
    const auto client = clientAt(c.base);
    const auto url = wsURL(client);
    EXPECT_EQ(url ? *url : url.error().text, c.want) << c.base;
  }
}

class PulseTest : public ::testing::Test {
 protected:
  PulseTest() : client_(service::scriptedClient(http_)) {
    client_->setSession({"tok", "dev-1", "bob"});
  }
  // Must stay above client_: members initialise in declaration order, so placed below, this
  // nullptr would overwrite the pointer that scriptedClient stores while client_ is being built.
  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
};

TEST_F(PulseTest, InstanceIdIsCheckedBeforeAnyTraffic) {
  // Lengths 31 and 33 sit on either side of the required 32; the third id has the right length, so
  // only its slash can get it refused.
  for (const std::string& id :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "/"}) {
    EXPECT_EQ(pulse(*client_, id).error().text, "invalid runtime instance") << id;
  }
  EXPECT_TRUE(http_->requests.empty());
}

TEST_F(PulseTest, ServiceThatWouldHandOverExecutionIsRefused) {
  struct Case {
    json::Value answer;
    bool ok;
  };
  // The second row accepts a missing flag, while the last refuses a missing protocol even though
  // execution is off.
  const std::vector<Case> cases = {
      {{{"protocol", "auto-host-v1"}, {"execution_enabled", false}}, true},
      {{{"protocol", "auto-host-v1"}}, true},
      {{{"protocol", "auto-host-v1"}, {"execution_enabled", true}}, false},
      {{{"protocol", "auto-host-v2"}, {"execution_enabled", false}}, false},
      {{{"execution_enabled", false}}, false},
  };
  const std::string id(32, 'a');
  for (const auto& c : cases) {
    http_->answerJson(200, c.answer);
    const auto result = pulse(*client_, id);
    EXPECT_EQ(result.has_value(), c.ok) << c.answer.dump();
    if (!c.ok) {
      EXPECT_EQ(result.error().text, "unsupported control runtime");
    }
  }
  // Refused answers count too: the refusal comes after the reply, so each case costs exactly one
  // request.
  ASSERT_EQ(http_->requests.size(), cases.size());
  EXPECT_EQ(http_->requests[0].url, "https://svc.example/mirvesta/api/auto-host/pulse");
  EXPECT_EQ(http_->body(0), (json::Value{{"instance_id", id}, {"platform", "windows"}}));
}

}  // namespace
}  // namespace velkoran::relay
