/*
 * Decides whether a signed release description may be used by this build, and forms the addresses
 * that belong to a release. verifyRelease takes the envelope through the size limit, strict JSON,
 * base64 and the signature, and only then decodes the payload and checks its fields, its origin
 * and its files. The first failed step ends the check with its error. Because the signature comes
 * before the payload is parsed, release fields are read from signed bytes only.
 */
#include "win7-client/release/manifest.hpp"

#include <utility>

#include "build_settings.hpp"
#include "security/core/json_text.hpp"

namespace velkoran::release {
namespace {

// Exactly the white space JSON allows; std::isspace would also take form feed and vertical tab and
// depends on the locale.
bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The result points into the caller's text, which must outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Where the first JSON value of the text ends, or npos when it never closes.
// Only a guide for telling trailing data from a bad value: the prefix it
// marks is then decoded strictly.
std::size_t firstValueEnd(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && isSpace(t[i])) ++i;
  int depth = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      // Strings are skipped whole so that brackets inside them do not count, and a backslash skips
      // the next character so that an escaped quote does not end the string. A backslash at the
      // very end pushes i past the size, which is why the test below uses >=.
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      if (i >= t.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // For {"a":1} x the brace at index 6 brings the depth back to 0 and the result is 7. A
      // closing bracket with nothing open gives -1 and npos. The kinds of bracket are not matched
      // here; the strict decode of the prefix does that.
      if (--depth <= 0) return depth == 0 ? i + 1 : std::string_view::npos;
    } else if (depth == 0) {
      // A bare number or word ends at white space or a structural character, so 12 34 gives 2.
      while (i < t.size() && !isSpace(t[i]) &&
             std::string_view("{}[],\"").find(t[i]) == std::string_view::npos)
        ++i;
      return i;
    }
  }
  return std::string_view::npos;
}

// One JSON value as T with unknown keys refused; when it fits but more than
// white space follows, the trailing message. Surrounding white space is
// dropped first, so only the value itself meets the strict size bound.
template <class T>
Status decodeOne(std::string_view text, T& out, std::string_view invalid,
                 std::string_view trailing) {
  text = trim(text);
  if (json::strict(text, out)) return {};
  const std::size_t end = firstValueEnd(text);
  // A scratch value, since the text is refused even when its prefix fits. An unclosed value gives
  // npos, which is never below the size, so it is reported as invalid and not as trailing data.
  T first{};
  if (end < text.size() && json::strict(text.substr(0, end), first))
    return fail(std::string(trailing));
  return fail(std::string(invalid));
}

// Upper case is refused, so that a hash has one spelling and can be compared as text.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ^\d+\.\d+\.\d+$ with ASCII digits.
bool isVersion(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return false;
    s.remove_prefix(digits);
    ++parts;
    if (s.empty()) return parts == 3;
    if (s.front() != '.' || parts == 3) return false;
    s.remove_prefix(1);
  }
}

bool compatible(const Release& r, std::string_view arch, std::int64_t current, std::int64_t floor,
                std::int64_t now) {
  // Unsigned arithmetic: the difference of two int64 with expires > now always fits.
  const bool inWindow =
      r.Expires > now && static_cast<std::uint64_t>(r.Expires) - static_cast<std::uint64_t>(now) <=
                             static_cast<std::uint64_t>(kReleaseWindowSeconds);
  // A build equal to the current one passes. The floor is a second lower limit: with current 11
  // and floor 13, build 12 is refused. MinBuild works the other way and refuses a release that
  // needs a newer build than the current one.
  return r.Schema == 1 && r.Platform == "windows7" && r.Arch == arch && r.Role == "control" &&
         r.Build >= current && r.Build >= floor && r.MinBuild <= current &&
         r.MinBuild >= kLowestMinBuild && inWindow && isVersion(r.Version) && isLowerHex64(r.SHA) &&
         r.Size >= 1 && r.Size <= kMaxArchiveBytes;
}

// Changes ASCII letters only, which is enough because normalURL has already refused bytes from
// 0x7f up.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<ReleaseKey> ReleaseKey::fromPem(std::string_view pem) {
  using Fault = protocol::crypto::RsaPublicKey::Fault;
  auto key = protocol::crypto::RsaPublicKey::fromPem(pem);
  if (key) return ReleaseKey(std::move(*key));
  switch (key.error().fault) {
    case Fault::kNoPem:
      return fail(std::string(message::kMissingKey));
    case Fault::kNotRsa:
      return fail(std::string(message::kKeyType));
    case Fault::kMalformed:
      // Leaves the switch so that the parser's own detail is kept behind the prefix below.
      break;
  }
  return fail("release key: " + key.error().what);
}

const Result<ReleaseKey>& builtinReleaseKey() {
  // Parsed on first use and kept, a failure included, so each call gives the same answer. The
  // reference stays valid until the process ends, which lets verifyRelease hold a pointer into it.
  static const Result<ReleaseKey> key = ReleaseKey::fromPem(settings::kReleasePublicKeyPem);
  return key;
}

std::string latestEnvelopeAddress(std::string_view base, std::string_view arch) {
  return std::string(base) + std::string(kChannelFolder) + "windows7-" + std::string(arch) +
         "/control/latest.json";
}

// Depends on the hash alone, so verifyRelease can rebuild the address from the signed SHA and
// compare. The form of the hash is not checked here; compatible() has done that by then.
std::string artifactAddress(std::string_view sha) {
  return std::string(settings::kServiceBase) + std::string(kChannelFolder) + "artifacts/" +
         std::string(sha) + ".zip";
}

std::optional<std::string> normalURL(std::string_view url) {
  // No white space, control, backslash or raw non-ASCII byte anywhere.
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return std::nullopt;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const std::size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority, port;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    if (after == ":") return std::nullopt;
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    // Five digits keep the value at 99999 or less, so the sum cannot overflow. Refusing a leading
    // zero rules out port 0 and second spellings such as 0443.
    if (port.size() > 5 || port[0] == '0') return std::nullopt;
    long value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    // A default port is dropped, so that writing it out makes no difference to the comparison.
    if ((scheme == "http" && value == 80) || (scheme == "https" && value == 443)) port = {};
  }
  std::string out = scheme + "://" + lower(host);
  if (!port.empty()) out += ":" + std::string(port);
  out += path;
  return out;
}

Result<Release> verifyRelease(std::string_view envelope, std::string_view arch,
                              std::int64_t currentBuild, std::int64_t floorBuild,
                              const ReleaseKey* key, std::int64_t now) {
  // Comes first, so that an oversized text is never parsed.
  if (envelope.size() > kMaxEnvelopeBytes) return fail(std::string(message::kManifestTooLarge));

  Envelope env;
  if (auto decoded =
          decodeOne(envelope, env, message::kInvalidManifest, message::kTrailingManifest);
      !decoded)
    return std::unexpected(decoded.error());

  std::string payload, signature;
  if (!json::decodeBase64(env.Payload, payload, true) ||
      !json::decodeBase64(env.Signature, signature, true))
    return fail(std::string(message::kInvalidBase64));

  if (key == nullptr) {
    const auto& builtin = builtinReleaseKey();
    if (!builtin) return std::unexpected(builtin.error());
    key = &*builtin;
  }
  // Covers the decoded payload bytes, the same string that is parsed next.
  if (!key->verify(payload, signature)) return fail(std::string(message::kSignatureRejected));

  Release release;
  if (auto decoded =
          decodeOne(payload, release, message::kInvalidRelease, message::kTrailingSigned);
      !decoded)
    return std::unexpected(decoded.error());

  if (!compatible(release, arch, currentBuild, floorBuild, now))
    return fail(std::string(message::kIncompatible));

  // Both sides are normalised, so the release may differ from the expected address in the case of
  // scheme or host or in a default port, but not in its path.
  const auto origin = normalURL(release.URL);
  const auto expected = normalURL(artifactAddress(release.SHA));
  if (!origin || !expected || *origin != *expected)
    return fail(std::string(message::kOriginRejected));

  if (release.Files.size() != 2) return fail(std::string(message::kInventoryRejected));
  std::int64_t total = 0;
  for (const auto& [name, file] : release.Files) {
    if ((name != kClientFile && name != kLauncherFile) || file.Size < kMinProgramFileBytes ||
        file.Size > kMaxProgramFileBytes || !isLowerHex64(file.SHA))
      return fail(std::string(message::kFileRejected));
    // Added only after the size passed its own limits, so the sum of two cannot overflow.
    total += file.Size;
  }
  // Unreachable while each file is at most half the limit; kept so that a
  // change of either bound cannot let an oversized pair through.
  if (total > kMaxArchiveBytes) return fail(std::string(message::kTooLarge));
  return release;
}

}  // namespace velkoran::release
