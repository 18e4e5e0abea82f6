/*
 * Carries out HTTP/1.1 exchanges and keeps usable connections for later calls. exchange parses the
 * address, takes an idle connection for the same scheme, host and port or opens one, and hands it
 * to once, which writes the request, then reads head and body. A connection that can serve again
 * returns to the pool; otherwise it is dropped. The mutex guards the pool alone: a connection in
 * use is out of it, so concurrent exchanges don't share one.
 */
#include "win7-client/net/transport_windows.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <limits>
#include <map>
#include <mutex>

#include "win7-client/net/connection_windows.hpp"

namespace velkoran::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using net::Failure;
using net::FailureStage;

// The library's words, then ours when the stream recorded any.
template <class Stream>
std::string withDetail(const boost::system::error_code& ec, const Stream& stream) {
  return stream.detail.empty() ? ec.message() : ec.message() + " " + stream.detail;
}

bool isFollowableRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class HttpTransport final : public net::HttpExchange {
 public:
  HttpTransport(std::shared_ptr<RootStore> roots, std::chrono::milliseconds limit)
      : roots_(std::move(roots)), limit_(limit) {}

  std::expected<net::Response, Failure> exchange(const net::Request& request,
                                                       std::size_t bodyLimit) override {
    auto url = net::parseUrl(request.url);
    if (!url) return std::unexpected(Failure{FailureStage::kConnection, url.error().text});
    // Set once, outside the loop: opening, sending, reading and a second try all draw on the same
    // time.
    const Deadline deadline = std::chrono::steady_clock::now() + limit_;
    const std::string key = (url->tls ? "https://" : "http://") + url->host + ":" +
                            std::to_string(url->port);

    bool reused = false;
    auto connection = takeIdle(key);
    if (connection) reused = true;
    for (;;) {
      if (!connection) {
        auto fresh = openConnection(*url, roots_, deadline);
        if (!fresh) return std::unexpected(Failure{FailureStage::kConnection, fresh.error().text});
        connection = std::move(*fresh);
      }
      bool sentNothingAnswered = false;
      auto result = once(*connection, *url, request, bodyLimit, deadline, sentNothingAnswered);
      // A kept-alive connection the server dropped meanwhile is tried once
      // more afresh, but only for a request that cannot act twice.
      if (!result && reused && sentNothingAnswered && request.method == "GET") {
        // The next pass opens a connection instead of taking another idle one, and with reused
        // cleared its failure is returned, so there are at most two tries.
        connection.reset();
        reused = false;
        continue;
      }
      if (result && result->second) putIdle(key, std::move(connection));
      if (!result) return std::unexpected(result.error());
      return std::move(result->first);
    }
  }

 private:
  // The response, and whether the connection may carry another request.
  std::expected<std::pair<net::Response, bool>, Failure> once(
      Connection& connection, const net::Url& url, const net::Request& request,
      std::size_t bodyLimit, Deadline deadline, bool& sentNothingAnswered) {
    BeastStream stream(connection, deadline);
    http::request<http::string_body> out(
        request.method == "POST" ? http::verb::post : http::verb::get, url.target, 11);
    out.set(http::field::host, hostHeader(url));
    for (const auto& [name, value] : request.headers) out.set(name, value);
    // prepare_payload comes after the caller's headers and sets Content-Length from the body,
    // replacing one given there. Any other method goes out as GET without its body.
    if (request.method == "POST") {
      out.body() = request.body;
      out.prepare_payload();
    }
    beast::error_code ec;
    http::write(stream, out, ec);
    if (ec) {
      sentNothingAnswered = true;
      return std::unexpected(Failure{FailureStage::kConnection, "write: " + stream.detail});
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The limit is applied after the head: Beast would refuse a long declared
    // length while reading the head, which is a body failure for us.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      // Bytes left in the buffer mean the server had begun to answer, so exchange then returns the
      // failure instead of trying again.
      sentNothingAnswered = buffer.size() == 0;
      return std::unexpected(
          Failure{FailureStage::kConnection, "response head: " + withDetail(ec, stream)});
    }
    const auto& head = parser.get();
    // Without a Location, a 301 is an ordinary response and goes to the caller.
    if (isFollowableRedirect(head.result_int()) && head.find(http::field::location) != head.end())
      return std::unexpected(
          Failure{FailureStage::kConnection, std::string(net::kRedirectDenied)});

    const Failure overLimit{FailureStage::kBody, std::string(net::kBodyOverLimit)};
    // A declared length is judged before the body is parsed: with a limit of 1000, 1001 fails and
    // 1000 passes. A chunked body declares none, so the parser's limit stops it as it grows.
    if (parser.content_length() && *parser.content_length() > bodyLimit)
      return std::unexpected(overLimit);
    parser.body_limit(bodyLimit);
    while (!parser.is_done()) {
      http::read_some(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) return std::unexpected(overLimit);
      if (ec)
        return std::unexpected(
            Failure{FailureStage::kBody, "response body: " + withDetail(ec, stream)});
      if (request.progress) request.progress(parser.get().body().size());
    }
    net::Response response{static_cast<int>(parser.get().result_int()),
                                 std::move(parser.get().body())};
    // Bytes past this response would be lost with the local buffer and put the next exchange out
    // of step, so such a connection is not kept.
    const bool reusable = parser.get().keep_alive() && buffer.size() == 0;
    return std::pair{std::move(response), reusable};
  }

  // Newest first; connections found closed are destroyed on the way. Null tells exchange to open
  // one.
  std::unique_ptr<Connection> takeIdle(const std::string& key) {
    std::lock_guard lock(poolMu_);
    auto& idle = idle_[key];
    while (!idle.empty()) {
      auto connection = std::move(idle.back());
      idle.pop_back();
      if (!connection->closedWhileIdle()) return connection;
    }
    return nullptr;
  }

  // With four already idle for the key, the new one is destroyed with the parameter.
  void putIdle(const std::string& key, std::unique_ptr<Connection> connection) {
    std::lock_guard lock(poolMu_);
    auto& idle = idle_[key];
    if (idle.size() < kMaxIdlePerHost) idle.push_back(std::move(connection));
  }

  static constexpr std::size_t kMaxIdlePerHost = 4;
  std::shared_ptr<RootStore> roots_;
  std::chrono::milliseconds limit_;
  std::mutex poolMu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

}  // namespace

// Reads the roots once, up front; the transport hands the same store to every connection it opens.
Result<std::unique_ptr<net::HttpExchange>> newHttpTransport(const TransportOptions& options) {
  auto roots = RootStore::fromPem(options.rootPems);
  if (!roots) return std::unexpected(roots.error());
  return std::make_unique<HttpTransport>(std::move(*roots), options.limit);
}

}  // namespace velkoran::net
