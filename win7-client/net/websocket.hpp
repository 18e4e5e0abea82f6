// The WebSocket connection the relay session rides on. The Windows
// implementation (websocket_windows) is Boost.Beast over the same pinned-root
// Schannel stream as the API; tests of portable code use fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "security/core/error.hpp"

namespace velkoran::net {

using Deadline = std::chrono::steady_clock::time_point;

// One client connection carrying text messages. Reads come from one thread;
// one write at a time may run from another thread while a read waits; close()
// may come from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message. Fails when the deadline passes, the peer closes,
  // the message is larger than the limit given to dial, or close() was called.
  virtual Result<std::string> read(Deadline deadline) = 0;
  // One text message, whole, by the deadline.
  virtual Status write(std::string_view text, Deadline deadline) = 0;
  // Ends the connection: a waiting read or write fails promptly. Idempotent.
  virtual void close() = 0;
};

class WebSocketDialer {
 public:
  virtual ~WebSocketDialer() = default;
  // "ws://" (loopback hosts only) or "wss://" address. Connect, TLS and the
  // upgrade all end by the deadline. No proxy, no headers beyond the
  // upgrade's own, no subprotocol, no compression.
  virtual Result<std::unique_ptr<WebSocket>> dial(std::string_view url, std::size_t messageLimit,
                                                  Deadline deadline) = 0;
};

}  // namespace velkoran::net
