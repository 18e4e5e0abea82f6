// The HTTP exchange that every service call rides on. The Windows
// implementation (transport_windows) speaks HTTP/1.1 over Schannel TLS that
// trusts only the pinned roots; tests of portable code use fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/core/error.hpp"

namespace velkoran::net {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Told the body's length so far after each piece read; may be empty.
  std::function<void(std::size_t received)> progress;
};

struct Response {
  int status = 0;
  std::string body;
};

// Where an exchange failed decides what the caller tells the user: a failure
// before the response head means no secure connection; one while reading the
// body means a broken or oversized answer.
enum class FailureStage { kConnection, kBody };

struct Failure {
  FailureStage stage = FailureStage::kConnection;
  std::string detail;  // for diagnostics and tests, never shown as is
};

class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  // One request and its whole response. A body longer than `bodyLimit`
  // fails at the body stage. Redirects are never followed: a redirect
  // response fails at the connection stage with "redirect denied".
  virtual std::expected<Response, Failure> exchange(const Request& request,
                                                    std::size_t bodyLimit) = 0;
};

struct Url {
  bool tls = true;
  std::string host;
  std::uint16_t port = 443;
  std::string target;  // path from the first slash

  bool operator==(const Url&) const = default;
};

// Accepts "https://host[:port]/path" and, for a loopback host only
// (127.0.0.1 or localhost), "http://...". No user info or fragment; service
// calls never carry a query, which their path rules refuse earlier.
Result<Url> parseUrl(std::string_view url);

inline constexpr std::chrono::seconds kExchangeLimit{15};
inline constexpr std::string_view kRedirectDenied = "redirect denied";
// The detail of a body failure because the body is, or says it is, longer
// than the caller's limit.
inline constexpr std::string_view kBodyOverLimit = "body over the limit";

}  // namespace velkoran::net
