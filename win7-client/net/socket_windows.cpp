/*
 * Drives a non-blocking Winsock socket with deadlines: a call is tried first, and when it reports
 * WSAEWOULDBLOCK, select() waits for the socket until the deadline. connect tries the resolved
 * addresses in turn and keeps the first that answers; after that readNow and writeAll move the
 * bytes, and readSome adds the wait to readNow. One object owns the handle, and a move leaves
 * INVALID_SOCKET behind so that it is closed once.
 */
#include "win7-client/net/socket_windows.hpp"

#include <ws2tcpip.h>

#include <algorithm>
#include <utility>

namespace velkoran::net {
namespace {

void ensureWinsock() {
  // A local static is initialised once even when several threads arrive together, so WSAStartup
  // runs a single time.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// select() takes at most a long's worth of microseconds; our limits are seconds.
timeval remaining(Deadline deadline) {
  // A deadline already past becomes zero, which makes select() poll once. With 2.5 seconds left
  // the result is {2, 500000}.
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             deadline - std::chrono::steady_clock::now());
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return timeval{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
}

// Waits until the socket is readable (or writable); false on the deadline.
bool waitFor(SOCKET s, bool write, Deadline deadline) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // Winsock reports a failed non-blocking connect in this set and not in the write set; without it
  // a refused connection would be waited for until the deadline.
  fd_set errors = set;
  timeval tv = remaining(deadline);
  const int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
  return n > 0;
}

std::string socketError(const char* op) {
  return std::string(op) + " failed (" + std::to_string(WSAGetLastError()) + ")";
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = std::exchange(other.socket_, INVALID_SOCKET);
  }
  return *this;
}

Socket::~Socket() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

Result<Socket> Socket::connect(const std::string& host, std::uint16_t port, Deadline deadline) {
  ensureWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return fail("name resolution failed for " + host);
  std::string lastError = "no address for " + host;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Owned at once, so each continue below closes the handle before the next address is tried.
    Socket s(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (s.socket_ == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s.socket_, FIONBIO, &nonBlocking);
    // A non-blocking connect normally returns at once with WSAEWOULDBLOCK, which means the attempt
    // is under way and not that it failed.
    if (::connect(s.socket_, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      lastError = socketError("connect");
      continue;
    }
    if (!waitFor(s.socket_, true, deadline)) {
      lastError = "connect timed out or was refused";
      continue;
    }
    int error = 0;
    int length = sizeof error;
    // The wait also ends when the attempt fails, so SO_ERROR has to tell the two apart; it is 0
    // only for a connected socket.
    getsockopt(s.socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    if (error != 0) {
      lastError = "connect failed (" + std::to_string(error) + ")";
      continue;
    }
    const BOOL noDelay = TRUE;
    setsockopt(s.socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    freeaddrinfo(found);
    return s;
  }
  freeaddrinfo(found);
  return fail(lastError);
}

Result<std::size_t> Socket::readSome(void* buffer, std::size_t size, Deadline deadline) {
  for (;;) {
    auto got = readNow(buffer, size);
    if (!got) return std::unexpected(got.error());
    if (*got) return **got;
    if (auto ok = waitReadable(deadline); !ok) return std::unexpected(ok.error());
  }
}

Result<std::optional<std::size_t>> Socket::readNow(void* buffer, std::size_t size) {
  // recv takes an int length, so one call asks for at most 1 MiB. A shorter read is normal, and
  // callers go by the returned count.
  const int n = recv(socket_, static_cast<char*>(buffer),
                     static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(socketError("recv"));
  return std::nullopt;
}

Status Socket::waitReadable(Deadline deadline) const {
  if (!waitFor(socket_, false, deadline)) return fail("read timed out");
  return {};
}

void Socket::shutdown() {
  if (socket_ != INVALID_SOCKET) ::shutdown(socket_, SD_BOTH);
}

Status Socket::writeAll(const void* data, std::size_t size, Deadline deadline) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // send may take only part of the data, so p and size advance by what it accepted; 3 MiB needs
    // at least three calls. When the send buffer is full, the loop waits for room and tries the
    // same bytes again.
    const int n = send(socket_, p, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(socketError("send"));
    if (!waitFor(socket_, true, deadline)) return fail("write timed out");
  }
  return {};
}

bool Socket::closedWhileIdle() const {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket_, &set);
  // A zero timeout makes select() poll. Its failure value, -1, counts as closed too, so only a
  // plain 0 lets the connection be used again.
  timeval zero{0, 0};
  // Readable while idle means either end of stream or data nobody asked for.
  return select(0, &set, nullptr, nullptr, &zero) != 0;
}

}  // namespace velkoran::net
