// One client connection (plain TCP to a loopback host, or our Schannel TLS)
// and the synchronous stream Boost.Beast reads and writes through. Shared by
// the HTTP transport and the WebSocket.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "security/core/error.hpp"
#include "win7-client/net/socket_windows.hpp"
#include "win7-client/net/tls_windows.hpp"
#include "win7-client/net/transport.hpp"

namespace velkoran::net {

class Connection {
 public:
  virtual ~Connection() = default;
  // Bytes at hand, 0 at the end of the stream, or nullopt when a read would
  // have to wait. Never waits.
  virtual Result<std::optional<std::size_t>> readNow(void* buffer, std::size_t size) = 0;
  virtual Status writeAll(const void* data, std::size_t size, Deadline deadline) = 0;
  virtual bool closedWhileIdle() const = 0;

  // These two touch only the socket, so they may run on another thread
  // beside any call above.
  virtual Status waitReadable(Deadline deadline) const = 0;
  virtual void shutdown() = 0;
};

// TCP connect and, for a TLS address, the handshake with the pinned-root and
// host-name checks, all by the deadline.
Result<std::unique_ptr<Connection>> openConnection(const net::Url& url,
                                                   std::shared_ptr<RootStore> roots,
                                                   Deadline deadline);

// The Host header's value: the port only when it is not the scheme's own.
std::string hostHeader(const net::Url& url);

// Beast's synchronous stream over a connection. Every operation ends by the
// deadline of the current turn. A turn may name a lock that is released while
// the stream waits for the socket, so that another thread can use the
// connection meanwhile; the turn is restored once the lock is taken back.
class BeastStream {
 public:
  using Lock = std::unique_lock<std::timed_mutex>;

  BeastStream(Connection& connection, Deadline deadline)
      : connection_(connection), deadline_(deadline) {}

  void beginTurn(Deadline deadline, Lock* releasedWhileWaiting) {
    deadline_ = deadline;
    releasedWhileWaiting_ = releasedWhileWaiting;
  }
  void shutdown() { connection_.shutdown(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = readSome(b.data(), b.size());
      if (!got) {
        detail = got.error().text;
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      if (*got == 0) ec = boost::asio::error::eof;
      return *got;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }

  // Beast hands over a message's header and body (a frame's header and
  // payload) as separate buffers; written one by one they cost a send each,
  // under Wine a round of server calls each, and a TLS record each. Up to
  // kGatherLimit bytes of them go out as one write.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    std::string gathered;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && gathered.size() < kGatherLimit; ++it) {
      boost::asio::const_buffer b = *it;
      gathered.append(static_cast<const char*>(b.data()),
                      std::min(b.size(), kGatherLimit - gathered.size()));
    }
    if (gathered.empty()) return 0;
    if (auto ok = connection_.writeAll(gathered.data(), gathered.size(), deadline_); !ok) {
      detail = ok.error().text;
      ec = boost::asio::error::connection_aborted;
      return 0;
    }
    return gathered.size();
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }

  std::string detail;  // our own words for the last failure

 private:
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  Result<std::size_t> readSome(void* buffer, std::size_t size);
  Status waitReadable();

  Connection& connection_;
  Deadline deadline_;
  Lock* releasedWhileWaiting_ = nullptr;
};

}  // namespace velkoran::net
