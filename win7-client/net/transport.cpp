/*
 * Cuts an http or https address into the parts a connection needs, working on a shrinking view:
 * scheme first, then target, port and host. Anything out of form fails at the first check it
 * misses. The loopback rule comes last, as it needs the host without its port.
 */
#include "win7-client/net/transport.hpp"

#include <charconv>

namespace velkoran::net {

Result<Url> parseUrl(std::string_view url) {
  Url out;
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    out.tls = false;
    out.port = 80;
    url.remove_prefix(7);
  } else {
    return fail("unsupported address scheme");
  }
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.find('@') != std::string_view::npos) return fail("address with user info");
  if (out.target.find('#') != std::string::npos) return fail("address with a fragment");
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so comparing `end` catches "80x"; 70000 parses and
    // falls to the range check.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535)
      return fail("address with a bad port");
    out.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return fail("address without a host");
  // Only the last colon was taken as the port's, so "a:1:2" leaves "a:1" and fails here, as does
  // "a?x".
  for (char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return fail("address with a bad host");
  }
  out.host = std::string(authority);
  // Plain HTTP only reaches the stand-in on this machine, never the network.
  if (!out.tls && out.host != "127.0.0.1" && out.host != "localhost")
    return fail("plain http is only allowed to a loopback address");
  return out;
}

}  // namespace velkoran::net
