#include "win7-client/net/websocket_windows.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "win7-client/net/connection_windows.hpp"

namespace velkoran::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// The next layer of Beast's websocket::stream. Beast asks for an executor
// even for synchronous use; nothing ever runs on it.
class WebSocketLayer : public BeastStream {
 public:
  using executor_type = asio::io_context::executor_type;

  WebSocketLayer(Connection& connection, executor_type executor)
      : BeastStream(connection, Deadline{}), executor_(std::move(executor)) {}
  executor_type get_executor() const noexcept { return executor_; }

 private:
  executor_type executor_;
};

// Found by argument-dependent lookup: Beast's last step after a close frame
// or a failure. The socket is closed by its owner, never here.
void teardown(beast::role_type, WebSocketLayer& layer, beast::error_code& ec) {
  layer.shutdown();
  ec = {};
}

// Threads: one mutex guards every Beast and Schannel state of the connection
// (Schannel is not promised to take DecryptMessage and EncryptMessage on one
// context at once). A read holds it except while it waits for the socket to
// become readable, where the stream releases it; a write (which Beast keeps
// in state apart from a read's, even mid-message) takes it in that gap, so it
// never waits behind a read that is only waiting. A read's own replies (pong,
// close) are written under the same mutex. close() takes no lock: shutting
// the socket down wakes a waiting read and fails a blocked write.
class BeastWebSocket final : public net::WebSocket {
 public:
  explicit BeastWebSocket(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)), ws_(*connection_, io_.get_executor()) {}

  // Before any other thread knows the connection, so without the mutex.
  Status handshake(const net::Url& url, std::size_t messageLimit, Deadline deadline) {
    ws_.next_layer().beginTurn(deadline, nullptr);
    ws_.set_option(websocket::permessage_deflate{});  // offers no compression
    // Only the upgrade's own headers; some Beast versions add a User-Agent.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    ws_.read_message_max(messageLimit);
    ws_.auto_fragment(false);
    ws_.text(true);
    websocket::response_type response;
    beast::error_code ec;
    ws_.handshake(response, hostHeader(url), url.target, ec);
    if (ec == websocket::error::upgrade_declined)
      return fail("upgrade refused (" + std::to_string(response.result_int()) + ")");
    if (ec) return fail(describe("upgrade", ec));
    return {};
  }

  Result<std::string> read(Deadline deadline) override {
    BeastStream::Lock lock(mu_, deadline);
    if (!lock.owns_lock()) return fail("read timed out");
    if (closed_) return fail("connection closed");
    ws_.next_layer().beginTurn(deadline, &lock);
    beast::flat_buffer message;
    beast::error_code ec;
    ws_.read(message, ec);
    if (ec) return fail(describe("read", ec));
    return beast::buffers_to_string(message.data());
  }

  Status write(std::string_view text, Deadline deadline) override {
    BeastStream::Lock lock(mu_, deadline);
    if (!lock.owns_lock()) return fail("write timed out");
    if (closed_) return fail("connection closed");
    ws_.next_layer().beginTurn(deadline, nullptr);
    beast::error_code ec;
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    if (ec) return fail(describe("write", ec));
    return {};
  }

  void close() override {
    if (!closed_.exchange(true)) connection_->shutdown();
  }

 private:
  // Under the mutex: the stream's detail belongs to the current turn.
  std::string describe(const char* operation, const beast::error_code& ec) {
    if (closed_) return std::string(operation) + ": connection closed";
    const std::string& detail = ws_.next_layer().detail;
    return std::string(operation) + ": " + ec.message() + (detail.empty() ? "" : " (" + detail + ")");
  }

  std::timed_mutex mu_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Connection> connection_;  // outlives ws_, which refers to it
  asio::io_context io_;
  websocket::stream<WebSocketLayer> ws_;
};

// ws and wss follow the address rules of http and https: plain only to a
// loopback host.
Result<net::Url> parseWebSocketUrl(std::string_view url) {
  if (url.starts_with("wss://")) return net::parseUrl("https://" + std::string(url.substr(6)));
  if (url.starts_with("ws://")) return net::parseUrl("http://" + std::string(url.substr(5)));
  return fail("unsupported WebSocket address scheme");
}

class BeastWebSocketDialer final : public net::WebSocketDialer {
 public:
  BeastWebSocketDialer(std::shared_ptr<RootStore> roots, ConnectionOpener open)
      : roots_(std::move(roots)), open_(std::move(open)) {}

  Result<std::unique_ptr<net::WebSocket>> dial(std::string_view url,
                                                     std::size_t messageLimit,
                                                     Deadline deadline) override {
    auto parsed = parseWebSocketUrl(url);
    if (!parsed) return std::unexpected(parsed.error());
    auto connection = open_(*parsed, roots_, deadline);
    if (!connection) return std::unexpected(connection.error());
    auto socket = std::make_unique<BeastWebSocket>(std::move(*connection));
    if (auto ok = socket->handshake(*parsed, messageLimit, deadline); !ok)
      return std::unexpected(ok.error());
    return socket;
  }

 private:
  std::shared_ptr<RootStore> roots_;
  ConnectionOpener open_;
};

}  // namespace

Result<std::unique_ptr<net::WebSocketDialer>> newWebSocketDialer(
    const TransportOptions& options, ConnectionOpener open) {
  auto roots = RootStore::fromPem(options.rootPems);
  if (!roots) return std::unexpected(roots.error());
  return std::make_unique<BeastWebSocketDialer>(std::move(*roots), std::move(open));
}

}  // namespace velkoran::net
