// Test support: an HTTP exchange that records every request and answers from
// a script, so portable service code runs without a network.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "security/core/json_text.hpp"
#include "win7-client/net/transport.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::service {

class ScriptedExchange : public net::HttpExchange {
 public:
  using Answer = std::expected<net::Response, net::Failure>;

  std::vector<net::Request> requests;
  std::vector<std::size_t> bodyLimits;  // of each request, in order
  std::deque<Answer> answers;

  void answer(int status, std::string body) {
    answers.push_back(net::Response{status, std::move(body)});
  }
  void answerJson(int status, const json::Value& body) { answer(status, body.dump()); }
  void failConnection() {
    answers.push_back(std::unexpected(
        net::Failure{net::FailureStage::kConnection, "scripted failure"}));
  }

  Answer exchange(const net::Request& request, std::size_t bodyLimit) override {
    requests.push_back(request);
    bodyLimits.push_back(bodyLimit);
    if (answers.empty()) {
      ADD_FAILURE() << "unscripted request to " << request.url;
      return std::unexpected(net::Failure{net::FailureStage::kConnection, "unscripted"});
    }
    Answer next = std::move(answers.front());
    answers.pop_front();
    return next;
  }

  std::string header(std::size_t i, std::string_view name) const {
    for (const auto& [k, v] : requests.at(i).headers)
      if (k == name) return v;
    return "<absent>";
  }
  json::Value body(std::size_t i) const {
    return json::Value::parse(requests.at(i).body, nullptr, false);
  }
};

// The scripted client's clock (2027).
inline constexpr std::int64_t kNow = 1'800'000'000;

// A client over a scripted exchange with a pinned clock and plain bytes for
// randomness; `exchange` stays owned by the client.
inline std::unique_ptr<service::Client> scriptedClient(ScriptedExchange*& exchange,
                                                    std::int64_t now = kNow) {
  auto owned = std::make_unique<ScriptedExchange>();
  exchange = owned.get();
  return std::make_unique<service::Client>(
      "https://svc.example/mirvesta/", std::move(owned),
      service::Platform{[now] { return now; }, [](std::size_t n) { return std::string(n, 'r'); }});
}

}  // namespace velkoran::service
