// OpenDesktop over bodies signed here, so that decoding and validation are
// reached; and the category table over raw action/value pairs.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/core/desktop.hpp"
#include "security/core/protocol.hpp"

using namespace velkoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // Without a newline split is npos, so the whole rest becomes the action and the value is
    // empty.
    const std::size_t split = rest.find('\n');
    const std::string_view action = rest.substr(0, split);
    const std::string_view value = split == std::string_view::npos ? "" : rest.substr(split + 1);
    const std::string_view category = desktop::desktopCategory(action, value);
    // A browser.open value that gets a category must have at most 2048 bytes and no CR, LF or NUL.
    // The explicit length 3 keeps the NUL in the searched set.
    if (action == "browser.open" && !category.empty() &&
        (value.size() > 2048 || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos))
      std::abort();
    return 0;
  }
  // The fixed seed and the fixed time below make each run depend on the input alone; the statics
  // save deriving the key again.
  static const auto key = protocol::Ed25519PrivateKey::fromSeed(std::string(32, 'f')).value();
  static const std::string publicKey = protocol::encode(key.publicKey());
  const std::string signature = protocol::encode(key.signMessage(rest).value());
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto intent = desktop::openDesktop(protocol::encode(rest), signature, publicKey, now);
  if (intent) {
    // An accepted intent must validate at the same instant, and its text must decode strictly and
    // write itself again.
    if (!intent->validate(now)) std::abort();
    desktop::DesktopIntent again;
    if (!protocol::strict(desktop::desktopText(*intent), again)) std::abort();
    if (desktop::desktopText(again) != desktop::desktopText(*intent)) std::abort();
  } else if (intent.error().kind != ErrorKind::kRejected) {
    std::abort();
  }
  return 0;
}
