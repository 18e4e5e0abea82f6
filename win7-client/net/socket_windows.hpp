// A TCP connection whose every operation ends by a deadline.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "security/core/error.hpp"

namespace velkoran::net {

using Deadline = std::chrono::steady_clock::time_point;

class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  static Result<Socket> connect(const std::string& host, std::uint16_t port, Deadline deadline);

  // At least one byte, or 0 when the peer closed the connection.
  Result<std::size_t> readSome(void* buffer, std::size_t size, Deadline deadline);
  // Like readSome, but never waits: nullopt when nothing has arrived yet.
  Result<std::optional<std::size_t>> readNow(void* buffer, std::size_t size);
  Status writeAll(const void* data, std::size_t size, Deadline deadline);
  // True when the peer has closed or sent something unasked while idle; such a
  // connection must not carry another request.
  bool closedWhileIdle() const;

  // These two only use the handle, so they may run beside any other call on
  // another thread (the handle itself is closed only by the destructor).
  // Returns once a read would not wait, or fails at the deadline.
  Status waitReadable(Deadline deadline) const;
  // Ends both directions: a waiting or later read or write fails promptly.
  void shutdown();

 private:
  explicit Socket(SOCKET s) : socket_(s) {}
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace velkoran::net
