// The reference the relay's round trip is measured against: every text
// message that arrives over the client's own WebSocket dialer goes straight
// back, until the server closes.
//   ws_echo ws://127.0.0.1:PORT/PATH
#include <chrono>
#include <cstdio>
#include <string>

#include "win7-client/base/text.hpp"
#include "win7-client/net/transport_windows.hpp"
#include "win7-client/net/websocket_windows.hpp"

namespace {

constexpr std::size_t kMessageLimit = 350000;  // the relay session's own limit
constexpr auto kWait = std::chrono::seconds(65);

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace velkoran;
  if (argc != 2) {
    std::fprintf(stderr, "usage: ws_echo ws://127.0.0.1:PORT/PATH\n");
    return 2;
  }
  const std::string url = base::utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[1]));
  auto dialer = net::newWebSocketDialer({net::pinnedRootPems()});
  if (!dialer) return 3;
  auto socket = (*dialer)->dial(url, kMessageLimit, std::chrono::steady_clock::now() + kWait);
  if (!socket) {
    std::fprintf(stderr, "dial failed: %s\n", socket.error().text.c_str());
    return 3;
  }
  for (;;) {
    auto message = (*socket)->read(std::chrono::steady_clock::now() + kWait);
    if (!message) return 0;  // the server's close ends the run
    if (!(*socket)->write(*message, std::chrono::steady_clock::now() + kWait)) return 4;
  }
}
