#include "security/core/desktop.hpp"

#include <array>

#include "security/core/protocol.hpp"

namespace velkoran::desktop {
namespace {

constexpr std::array<std::string_view, 6> kAudioKeys = {"mute",      "next",        "previous",
                                                         "volume_up", "volume_down", "play_pause"};
constexpr std::array<std::string_view, 5> kPrograms = {"paint", "notepad", "explorer", "solitaire",
                                                       "calculator"};

constexpr std::array<DesktopAction, 16> kActions = {{
    {"audio.key", "audio", ValueRule::kOneOf, kAudioKeys},
    {"app.launch", "apps", ValueRule::kOneOf, kPrograms},
    {"screen.lock", "lock", ValueRule::kEmpty, {}},
    {"browser.open", "browser", ValueRule::kBrowserAddress, {}},
    {"file.list", "files_read", ValueRule::kFileArguments, {}},
    {"file.read", "files_read", ValueRule::kFileArguments, {}},
    {"file.stat", "files_read", ValueRule::kFileArguments, {}},
    {"file.hash", "files_read", ValueRule::kFileArguments, {}},
    {"file.search", "files_read", ValueRule::kFileArguments, {}},
    {"file.resources", "files_read", ValueRule::kFileArguments, {}},
    {"file.copy", "files_write", ValueRule::kFileArguments, {}},
    {"file.move", "files_write", ValueRule::kFileArguments, {}},
    {"file.mkdir", "files_write", ValueRule::kFileArguments, {}},
    {"file.trash", "files_write", ValueRule::kFileArguments, {}},
    {"file.write", "files_write", ValueRule::kFileArguments, {}},
    {"file.restore", "files_write", ValueRule::kFileArguments, {}},
}};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Every "%" starts a two-digit hexadecimal escape.
bool escapesValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A registered host name: letters, digits, "-._~", the sub-delimiters, bytes
// of non-ASCII names and escapes of non-ASCII bytes. Anything else (space,
// quotes, angle brackets, backslash, "@", ":") is refused.
bool hostNameValid(std::string_view host) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
        kAllowed.find(c) != std::string_view::npos)
      continue;
    if (c == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2]) &&
        hexValue(host[i + 1]) >= 8) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool portValid(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  for (char c : colonPort.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace

bool browserAddressAllowed(std::string_view address) {
  if (address.size() > kMaxBrowserAddress) return false;
  for (char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;  // CR, LF, NUL and every other control
  }
  std::string_view rest = address;
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to the first ":".
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(rest[0])) return false;
  std::string scheme;
  for (char c : rest.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme.push_back(static_cast<char>(c | (isAlpha(c) ? 0x20 : 0)));
  }
  if (scheme != "https") return false;
  rest = rest.substr(colon + 1);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return false;  // no authority, no host
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;  // user information

  std::string_view host;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !portValid(authority.substr(close + 1))) return false;
    host = authority.substr(1, close - 1);
    for (char c : host)
      if (!isHex(c) && c != ':' && c != '.') return false;
  } else {
    const std::size_t portAt = authority.rfind(':');
    host = authority.substr(0, portAt);
    if (portAt != std::string_view::npos && !portValid(authority.substr(portAt))) return false;
    if (!hostNameValid(host)) return false;
  }
  return !host.empty() && escapesValid(path) && escapesValid(fragment);
}

std::span<const DesktopAction> desktopActions() { return kActions; }

std::string_view desktopCategory(std::string_view action, std::string_view value) {
  for (const DesktopAction& entry : kActions) {
    if (entry.action != action) continue;
    bool ok = false;
    switch (entry.rule) {
      case ValueRule::kOneOf:
        for (std::string_view allowed : entry.values) ok = ok || value == allowed;
        break;
      case ValueRule::kEmpty: ok = value.empty(); break;
      case ValueRule::kBrowserAddress: ok = browserAddressAllowed(value); break;
      case ValueRule::kFileArguments: ok = value.size() <= kMaxFileArguments; break;
    }
    return ok ? entry.category : std::string_view();
  }
  return {};
}

Status DesktopIntent::validate(std::chrono::system_clock::time_point now) const {
  using protocol::isIdentifier;
  const std::int64_t t =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Written so that no sum can overflow: issued > 0 and issued < expires.
  const bool ok = version == 1 && kind == "desktop-command" && isIdentifier(network) &&
                  isIdentifier(sender) && isIdentifier(target) && isIdentifier(id) &&
                  issued > 0 && issued < expires && expires - issued <= kMaxIntentLifetime &&
                  issued - kMaxClockSkew <= t && expires >= t &&
                  !desktopCategory(action, value).empty();
  if (!ok) return protocol::rejected(protocol::kDesktopRequestDenied);
  return {};
}

Result<DesktopIntent> openDesktop(std::string_view body, std::string_view signature,
                                  std::string_view publicKey,
                                  std::chrono::system_clock::time_point now) {
  DesktopIntent intent;
  if (auto opened = protocol::openSigned(body, signature, publicKey, intent); !opened)
    return std::unexpected(opened.error());
  if (auto valid = intent.validate(now); !valid) return std::unexpected(valid.error());
  return intent;
}

std::string desktopText(const DesktopIntent& intent) {
  // Cannot fail: the record holds no float and no free-form value.
  return json::canonical(intent).value_or(std::string());
}

}  // namespace velkoran::desktop
