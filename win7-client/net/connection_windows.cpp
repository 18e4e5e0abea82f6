/*
 * Puts a bare socket and a TLS session behind one connection type and lets Beast read from either
 * as if it blocked. openConnection dials, shakes hands for a TLS address and wraps the result in
 * the matching adapter. BeastStream then alternates between a read that never waits and a wait for
 * the socket, letting go of the caller's lock during the wait when one was named.
 */
#include "win7-client/net/connection_windows.hpp"

#include <utility>

namespace velkoran::net {
namespace {

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(Socket socket) : socket_(std::move(socket)) {}
  Result<std::optional<std::size_t>> readNow(void* buffer, std::size_t size) override {
    return socket_.readNow(buffer, size);
  }
  Status writeAll(const void* data, std::size_t size, Deadline deadline) override {
    return socket_.writeAll(data, size, deadline);
  }
  bool closedWhileIdle() const override { return socket_.closedWhileIdle(); }
  Status waitReadable(Deadline deadline) const override { return socket_.waitReadable(deadline); }
  void shutdown() override { socket_.shutdown(); }

 private:
  Socket socket_;
};

class TlsConnection final : public Connection {
 public:
  explicit TlsConnection(std::unique_ptr<TlsSession> session) : session_(std::move(session)) {}
  Result<std::optional<std::size_t>> readNow(void* buffer, std::size_t size) override {
    return session_->readNow(buffer, size);
  }
  Status writeAll(const void* data, std::size_t size, Deadline deadline) override {
    return session_->writeAll(data, size, deadline);
  }
  bool closedWhileIdle() const override { return session_->closedWhileIdle(); }
  Status waitReadable(Deadline deadline) const override {
    return session_->waitReadable(deadline);
  }
  void shutdown() override { session_->shutdown(); }

 private:
  std::unique_ptr<TlsSession> session_;
};

}  // namespace

Result<std::unique_ptr<Connection>> openConnection(const net::Url& url,
                                                   std::shared_ptr<RootStore> roots,
                                                   Deadline deadline) {
  auto socket = Socket::connect(url.host, url.port, deadline);
  if (!socket) return std::unexpected(socket.error());
  if (!url.tls) return std::make_unique<PlainConnection>(std::move(*socket));
  // The socket moves into the session, so a failed handshake or certificate check closes it along
  // with the session.
  auto session = TlsSession::connect(std::move(*socket), url.host, std::move(roots), deadline);
  if (!session) return std::unexpected(session.error());
  return std::make_unique<TlsConnection>(std::move(*session));
}

std::string hostHeader(const net::Url& url) {
  // A TLS address on 443 gives the bare host, while the same host on 8443 gives "host:8443".
  const bool defaultPort = url.port == (url.tls ? 443 : 80);
  return defaultPort ? url.host : url.host + ":" + std::to_string(url.port);
}

Result<std::size_t> BeastStream::readSome(void* buffer, std::size_t size) {
  for (;;) {
    auto got = connection_.readNow(buffer, size);
    if (!got) return std::unexpected(got.error());
    // This tests whether a count is present, not its value: 0 is returned as the end of the
    // stream, and only nullopt goes on to wait.
    if (*got) return **got;
    if (auto ok = waitReadable(); !ok) return std::unexpected(ok.error());
  }
}

Status BeastStream::waitReadable() {
  Lock* const lock = releasedWhileWaiting_;
  if (!lock) return connection_.waitReadable(deadline_);
  // Copied while the lock is still held, because another thread may start its own turn during the
  // wait and overwrite deadline_.
  const Deadline deadline = deadline_;
  lock->unlock();
  const auto ok = connection_.waitReadable(deadline);
  // Beast must get its state back under the lock. The wait is bounded by
  // the turn of whoever holds it, which ends by that turn's deadline.
  lock->lock();
  // A write may have taken its own turn meanwhile.
  beginTurn(deadline, lock);
  // A failed wait is reported only after the lock is taken back, so the caller holds it whether
  // the wait succeeded or not.
  return ok;
}

}  // namespace velkoran::net
