/*
 * Carries out HTTP/1.1 exchanges over plain or TLS sockets with Beast's synchronous calls.
 * exchange() takes an idle connection from the pool or opens one and hands it to once(), which
 * writes the request and reads the answer through a BeastStream; a connection that can carry
 * another request goes back to the pool. One deadline, fixed at the start, bounds the whole path.
 * The idle pool is the only state that changes between exchanges, and a mutex guards it.
 */
#include "win7-client/transport_windows.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <limits>
#include <map>
#include <mutex>

#include "win7-client/socket_windows.hpp"
#include "win7-client/tls_windows.hpp"

namespace velkoran::win {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using transport::Failure;
using transport::FailureStage;

// Hides from the HTTP code whether bytes travel in the clear or through TLS. A read of zero bytes
// means the peer has ended the stream.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<std::size_t> readSome(void* buffer, std::size_t size, Deadline deadline) = 0;
  virtual Status writeAll(const void* data, std::size_t size, Deadline deadline) = 0;
  virtual bool closedWhileIdle() const = 0;
};

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(Socket socket) : socket_(std::move(socket)) {}
  Result<std::size_t> readSome(void* buffer, std::size_t size, Deadline deadline) override {
    return socket_.readSome(buffer, size, deadline);
  }
  Status writeAll(const void* data, std::size_t size, Deadline deadline) override {
    return socket_.writeAll(data, size, deadline);
  }
  bool closedWhileIdle() const override { return socket_.closedWhileIdle(); }

 private:
  Socket socket_;
};

class TlsConnection final : public Connection {
 public:
  explicit TlsConnection(std::unique_ptr<TlsSession> session) : session_(std::move(session)) {}
  Result<std::size_t> readSome(void* buffer, std::size_t size, Deadline deadline) override {
    return session_->readSome(buffer, size, deadline);
  }
  Status writeAll(const void* data, std::size_t size, Deadline deadline) override {
    return session_->writeAll(data, size, deadline);
  }
  bool closedWhileIdle() const override { return session_->closedWhileIdle(); }

 private:
  std::unique_ptr<TlsSession> session_;
};

// Beast's synchronous stream over a connection, every operation bounded by
// the exchange's one deadline.
class BeastStream {
 public:
  BeastStream(Connection& connection, Deadline deadline)
      : connection_(connection), deadline_(deadline) {}

  // Fills at most the first non-empty buffer and returns; Beast calls again when it needs more, so
  // a short read is normal.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = connection_.readSome(b.data(), b.size(), deadline_);
      if (!got) {
        detail = got.error().text;
        ec = net::error::connection_aborted;
        return 0;
      }
      // End of stream must reach Beast as an error: it completes a body sent without a length and
      // marks any other as cut short.
      if (*got == 0) ec = net::error::eof;
      return *got;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Sends the whole first non-empty buffer, not just a part, because writeAll() does; Beast passes
  // the remaining buffers in later calls.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto ok = connection_.writeAll(b.data(), b.size(), deadline_); !ok) {
        detail = ok.error().text;
        ec = net::error::connection_aborted;
        return 0;
      }
      return b.size();
    }
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  std::string detail;  // our own words for the last failure

 private:
  Connection& connection_;
  Deadline deadline_;
};

// Other 3xx statuses, such as 304, go back to the caller as ordinary responses.
bool isFollowableRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class HttpTransport final : public transport::HttpExchange {
 public:
  HttpTransport(std::shared_ptr<RootStore> roots, std::chrono::milliseconds limit)
      : roots_(std::move(roots)), limit_(limit) {}

  std::expected<transport::Response, Failure> exchange(const transport::Request& request,
                                                       std::size_t bodyLimit) override {
    auto url = transport::parseUrl(request.url);
    if (!url) return std::unexpected(Failure{FailureStage::kConnection, url.error().text});
    // Taken once, before the loop, so a second attempt gets only the time the first has left.
    const Deadline deadline = std::chrono::steady_clock::now() + limit_;
    // Scheme, host and port together form the pool key, so a request for https never gets a plain
    // connection, nor one to another port.
    const std::string key = (url->tls ? "https://" : "http://") + url->host + ":" +
                            std::to_string(url->port);

    bool reused = false;
    auto connection = takeIdle(key);
    if (connection) reused = true;
    for (;;) {
      if (!connection) {
        auto fresh = open(*url, deadline);
        if (!fresh) return std::unexpected(Failure{FailureStage::kConnection, fresh.error().text});
        connection = std::move(*fresh);
      }
      bool sentNothingAnswered = false;
      auto result = once(*connection, *url, request, bodyLimit, deadline, sentNothingAnswered);
      // A kept-alive connection the server dropped meanwhile is tried once
      // more afresh, but only for a request that cannot act twice.
      if (!result && reused && sentNothingAnswered && request.method == "GET") {
        connection.reset();
        // The second pass has a fresh connection, so this condition cannot hold again and the loop
        // ends.
        reused = false;
        continue;
      }
      if (result && result->second) putIdle(key, std::move(connection));
      if (!result) return std::unexpected(result.error());
      return std::move(result->first);
    }
  }

 private:
  Result<std::unique_ptr<Connection>> open(const transport::Url& url, Deadline deadline) {
    auto socket = Socket::connect(url.host, url.port, deadline);
    if (!socket) return std::unexpected(socket.error());
    if (!url.tls) return std::make_unique<PlainConnection>(std::move(*socket));
    auto session = TlsSession::connect(std::move(*socket), url.host, roots_, deadline);
    if (!session) return std::unexpected(session.error());
    return std::make_unique<TlsConnection>(std::move(*session));
  }

  // The response, and whether the connection may carry another request.
  std::expected<std::pair<transport::Response, bool>, Failure> once(
      Connection& connection, const transport::Url& url, const transport::Request& request,
      std::size_t bodyLimit, Deadline deadline, bool& sentNothingAnswered) {
    BeastStream stream(connection, deadline);
    http::request<http::string_body> out(
        request.method == "POST" ? http::verb::post : http::verb::get, url.target, 11);
    // Host leaves out the scheme's own port: 443 under TLS gives just the host, while 8443 gives
    // "host:8443".
    const bool defaultPort = url.port == (url.tls ? 443 : 80);
    out.set(http::field::host, defaultPort ? url.host : url.host + ":" + std::to_string(url.port));
    for (const auto& [name, value] : request.headers) out.set(name, value);
    if (request.method == "POST") {
      out.body() = request.body;
      // Derives Content-Length from the body, so it must come after the body is assigned.
      out.prepare_payload();
    }
    beast::error_code ec;
    http::write(stream, out, ec);
    if (ec) {
      // No answer was read at all, so exchange() may repeat a GET if the connection came from the
      // pool.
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
      // Any buffered byte means the server had begun to answer, and then the request is not
      // repeated.
      sentNothingAnswered = buffer.size() == 0;
      return std::unexpected(
          Failure{FailureStage::kConnection, "response head: " + ec.message() + " " + stream.detail});
    }
    const auto& head = parser.get();
    if (isFollowableRedirect(head.result_int()) && head.find(http::field::location) != head.end())
      return std::unexpected(
          Failure{FailureStage::kConnection, std::string(transport::kRedirectDenied)});

    // A body of exactly bodyLimit bytes passes: with a limit of 100, a declared 100 is read and
    // 101 is refused here.
    if (parser.content_length() && *parser.content_length() > bodyLimit)
      return std::unexpected(Failure{FailureStage::kBody, "declared body over the limit"});
    // This also bounds a body with no declared length, such as a chunked one, as it arrives.
    parser.body_limit(bodyLimit);
    http::read(stream, buffer, parser, ec);
    if (ec)
      return std::unexpected(
          Failure{FailureStage::kBody, "response body: " + ec.message() + " " + stream.detail});
    transport::Response response{static_cast<int>(parser.get().result_int()),
                                 std::move(parser.get().body())};
    // Bytes left over are lost with this buffer, so a next exchange on the connection could start
    // in the middle of a message; such a connection is not kept.
    const bool reusable = parser.get().keep_alive() && buffer.size() == 0;
    return std::pair{std::move(response), reusable};
  }

  // Takes the newest first and drops those found closed meanwhile. The connection leaves the pool
  // before use, so two threads cannot share it; null tells exchange() to open one.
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

  // A fifth connection for the same key is not stored and is destroyed with the parameter.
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

// Reads the root certificates up front, so bad PEM text fails here and not at the first request.
// options.limit is the time for one whole exchange.
Result<std::unique_ptr<transport::HttpExchange>> newHttpTransport(const TransportOptions& options) {
  auto roots = RootStore::fromPem(options.rootPems);
  if (!roots) return std::unexpected(roots.error());
  return std::make_unique<HttpTransport>(std::move(*roots), options.limit);
}

}  // namespace velkoran::win
