/*
 * Pairs this PC with the owner's main device and keeps the signed grants that result. connectOwner
 * takes a link, stores its table in the identity, posts an authenticated request and then asks for
 * the answer; it may be called again and again until the answer is complete. adoptPeer checks an
 * answer against the expected keys and the owner's signature before storing it under network and
 * target. refreshGrants feeds restored answers through the same checks, with the stored grant
 * standing in for the link. Progress lives in the saved identity, so a pairing survives a restart
 * between calls.
 */
#include "win7-client/identity/pairing.hpp"

#include <algorithm>
#include <mutex>

#include "security/core/crypto/hmac.hpp"
#include "security/core/protocol.hpp"
#include "security/core/record.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/identity/remembered_signin.hpp"

namespace velkoran::identity {
namespace {

// Compares as double, so 1 and 1.0 both equal 1. A missing key, a text such as "1" or a value that
// is not an object gives false rather than an error.
bool numberIs(const json::Value& object, const char* key, double value) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_number() && it->get<double>() == value;
}

// The pairing request, in the order its readers expect.
struct PairRequest {
  std::int64_t version = 1;
  std::string kind = "pair-request";
  std::string invitation;
  std::string network;
  std::string target;
  std::string peer;
  std::string publicKey;
  // The order here is the order of the canonical text that gets encoded and authenticated, so
  // moving a field changes the bytes of the request.
  static constexpr auto fields() {
    return json::fields(json::field("version", &PairRequest::version),
                        json::field("kind", &PairRequest::kind),
                        json::field("invitation", &PairRequest::invitation),
                        json::field("network", &PairRequest::network),
                        json::field("target", &PairRequest::target),
                        json::field("peer", &PairRequest::peer),
                        json::field("public_key", &PairRequest::publicKey));
  }
};

Status saveIdentity(service::Client& client) {
  return client.store().saveIdentity(client.identity());
}

}  // namespace

// Cuts the link down step by step: scheme, fragment, authority, then query. Each refusal gives the
// same message, so the caller can't tell which step failed.
Result<std::string> pairingLinkData(std::string_view link) {
  const auto refuse = [] { return fail(std::string(message::kNotAPairingLink)); };
  // The size is taken before trimming, so surrounding spaces count towards the limit: 8192 bytes
  // pass, 8193 do not.
  if (link.size() > kMaxLinkBytes) return refuse();
  std::string_view rest = base::trimSpace(link);
  const size_t colon = rest.find("://");
  if (colon == std::string_view::npos) return refuse();
  std::string scheme(rest.substr(0, colon));
  // The scheme matches in either case, lowered by hand for ASCII letters so that no locale plays a
  // part.
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "velkoran") return refuse();
  rest.remove_prefix(colon + 3);
  // The fragment goes first; otherwise a "?" or "&" behind the "#" would be read as part of the
  // query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  // With neither "/" nor "?" present this is npos, and substr then takes the whole rest as the
  // authority.
  const size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  // User info up to the last "@" is ignored, so "x@pair" counts as "pair". A port is not removed,
  // so "pair:80" is refused below.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority != "pair") return refuse();
  const size_t question = rest.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  std::optional<std::string> onlyKey;
  std::optional<std::string> firstData;
  for (size_t start = 0; start < query.size();) {
    // For the last piece find gives npos and min turns it into the query's length; start then
    // lands one past the end and the loop stops.
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const auto key = base::unescapeQuery(pair.substr(0, eq));
    const auto value = base::unescapeQuery(eq == std::string_view::npos ? std::string_view()
                                                                        : pair.substr(eq + 1));
    if (!key || !value) return refuse();
    // Keys are compared after unescaping. Repeating one key is allowed, as in "data=a&data=b",
    // while a second, different key refuses the whole link.
    if (onlyKey && *onlyKey != *key) return refuse();
    onlyKey = *key;
    // The first value wins, so "data=a&data=b" gives "a".
    if (*key == "data" && !firstData) firstData = *value;
  }
  if (!onlyKey) return refuse();
  // A single key other than "data" is not refused here but yields an empty text, which is left to
  // the caller's decoding and parsing.
  return firstData.value_or("");
}

Result<std::string> pairMAC(std::string_view secret, std::string_view text) {
  // The decoded secret must have exactly 32 bytes; a 31-byte one ends as kBadCode.
  auto key = protocol::decode(secret, 32);
  if (!key) return fail(std::string(message::kBadCode));
  const auto mac = protocol::crypto::hmacSha256(*key, text);
  if (!mac) return fail("hmac unavailable");
  return protocol::encode(*mac);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Different lengths return at once, so the time does reveal the length, though not the content.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of every position and is tested once at the end; returning inside
  // the loop would show how far the texts agree.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<json::Value> dictResult(const json::Value& packet) {
  const auto body = protocol::decode(service::textOf(packet, "body"), -1);
  if (!body) return std::nullopt;
  // With exceptions switched off, broken JSON gives a discarded value, which is not an object and
  // so ends as none on the next line.
  json::Value value = json::Value::parse(*body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

Status connectOwner(service::Client& client, std::string_view link) {
  std::lock_guard action(client.actionMu);
  std::lock_guard identityLock(client.identityMu);
  if (client.pendingCopy()) return fail(std::string(message::kCheckSubmissionFirst));
  auto& state = client.identity();

  // A pairing that is already stored is continued and the link is not even read. A new link counts
  // again once the stored pairing is cleared, by completion or by a 410.
  if (!state.pairing.is_object()) {
    auto data = pairingLinkData(link);
    if (!data) return std::unexpected(data.error());
    auto decoded = protocol::decodeRaw(*data);
    if (!decoded) return std::unexpected(decoded.error());
    json::Value table = json::Value::parse(*decoded, nullptr, false);
    if (!table.is_object()) return fail("pairing link data is not a JSON object");
    const std::int64_t now = client.platform.now();
    const auto expires = table.find("expires");
    // The end must lie ahead of the clock by at most kMaxLinkLifetime. With now at 1000, ends from
    // 1001 to 1660 pass; 1000 has expired and 1661 is too far off.
    const bool inWindow = expires != table.end() && expires->is_number() &&
                          static_cast<double>(now) < expires->get<double>() &&
                          expires->get<double>() <= static_cast<double>(now + kMaxLinkLifetime);
    const auto network = table.find("network");
    const bool sameNetwork = network != table.end() && network->is_string() &&
                             network->get<std::string>() == state.network;
    if (!numberIs(table, "version", 1) || !inWindow || !sameNetwork)
      return fail(std::string(message::kLinkExpiredOrForeign));
    // The MAC itself is thrown away; this call tests that the secret decodes to 32 bytes. Without
    // it an unusable pairing would be stored and would then shadow every later link.
    if (auto ok = pairMAC(service::textOf(table, "secret"), ""); !ok) return std::unexpected(ok.error());
    state.pairing = std::move(table);
    if (auto ok = saveIdentity(client); !ok) return ok;
  }
  json::Value& pairing = state.pairing;
  const std::string secret = service::textOf(pairing, "secret");
  const std::string id = service::textOf(pairing, "id");

  // The request is built once and kept. Later calls send the stored packet, so the body and MAC
  // stay the same however often the user checks.
  if (!pairing.contains("request")) {
    auto publicKey = publicIdentity(client);
    if (!publicKey) return std::unexpected(publicKey.error());
    PairRequest request;
    request.invitation = id;
    request.network = state.network;
    request.target = service::textOf(pairing, "target");
    request.peer = client.session().deviceId;
    request.publicKey = *publicKey;
    auto canonical = json::canonical(request);
    if (!canonical) return std::unexpected(canonical.error());
    const std::string body = protocol::encode(*canonical);
    // The MAC covers the encoded text, not the JSON beneath it, so the reader can check it before
    // decoding anything.
    auto mac = pairMAC(secret, body);
    if (!mac) return std::unexpected(mac.error());
    pairing["request"] = {{"body", body}, {"mac", *mac}};
    // Saved before the first post, so that a restart after sending finds the same packet to send
    // again.
    if (auto ok = saveIdentity(client); !ok) return ok;
  }

  const std::string token = client.session().token;
  const json::Value post = {{"target", service::textOf(pairing, "target")}, {"packet", pairing["request"]}};
  json::Value result;
  // Each call posts the request again and asks for the result only if the post succeeds. Both
  // calls share the error handling below, so a 410 from either one drops the pairing.
  auto asked = client.rawCall("api/security/pairings/" + id, service::encodeBody(post), token);
  if (asked)
    asked = client.rawCall("api/security/pairings/" + id + "/result", std::nullopt, token,
                           service::readInto(result));
  if (!asked) {
    // Gone for good (the link expired before the request arrived): only a
    // new link can help, and a stored pairing would refuse it.
    if (asked.error().kind == ErrorKind::kService && asked.error().status == 410) {
      state.pairing = nullptr;
      if (auto ok = saveIdentity(client); !ok) return ok;
      return fail(std::string(message::kLinkExpiredOrForeign));
    }
    return asked;
  }
  // The pairing stays stored in this case, and the next call goes on from here.
  if (service::textOf(result, "phase") != "complete")
    return fail(std::string(message::kAwaitingMainDevice));

  const json::Value packet = result.value("packet", json::Value());
  // The MAC is checked over the encoded body first; the answer is decoded only after that.
  auto expected = pairMAC(secret, service::textOf(packet, "body"));
  if (!expected || !constantTimeEqual(*expected, service::textOf(packet, "mac")))
    return fail(std::string(message::kAnswerNotConfirmed));
  // The link's own table is handed over as the expected side, so the answer must carry the owner
  // and device keys that the link named.
  if (auto ok = adoptPeer(client, dictResult(packet), &pairing); !ok) return ok;
  // Cleared only after the grant has been adopted and saved; a failure before this point leaves
  // the pairing for another try.
  state.pairing = nullptr;
  return saveIdentity(client);
}

// Adopts one answer if it fits the expected binding. The expected side is the link table during
// pairing, or null for a restored grant, which can then only renew an entry already stored.
Status adoptPeer(service::Client& client, const std::optional<json::Value>& response,
                 const json::Value* pairing) {
  if (!response) return fail(std::string(message::kDamagedPermission));
  const json::Value& r = *response;
  auto publicKey = publicIdentity(client);
  if (!publicKey) return std::unexpected(publicKey.error());
  auto& state = client.identity();
  const std::string network = service::textOf(r, "network");
  const std::string target = service::textOf(r, "target");
  // One entry per network and target, for example "network-1|main".
  const std::string key = network + "|" + target;
  const auto storedIt = state.grants.find(key);
  const json::Value* stored = storedIt == state.grants.end() ? nullptr : &storedIt->second;
  if (!pairing) pairing = stored;
  if (!pairing) return fail(std::string(message::kOwnerCodeNeeded));

  const std::string deviceId = client.session().deviceId;
  const json::Value& p = *pairing;
  // The answer must be for this device and this key, and must name the same owner and device keys
  // as the expected side. These are plain comparisons; the signature follows below.
  if (service::textOf(r, "kind") != "pair-response" || !numberIs(r, "version", 1) ||
      network != service::textOf(p, "network") || target != service::textOf(p, "target") ||
      service::textOf(r, "peer") != deviceId || service::textOf(r, "public_key") != *publicKey ||
      service::textOf(r, "owner_key") != service::textOf(p, "owner_key") ||
      service::textOf(r, "device_key") != service::textOf(p, "device_key"))
    return fail(std::string(message::kOwnerBindingMismatch));

  protocol::Signed signedGrant;
  if (!json::strict(service::encodeBody(r.value("grant", json::Value())), signedGrant))
    return fail(std::string(message::kDamagedSignature));
  protocol::Grant grant;
  const std::int64_t now = client.platform.now();
  // The grant's own fields are compared as well, because the signature covers the grant and not
  // the answer around it. Validity includes notBefore and excludes expires.
  if (!protocol::verifySigned(signedGrant.body, signedGrant.signature, service::textOf(p, "owner_key"),
                              grant) ||
      grant.subject != deviceId || grant.subjectKey != *publicKey || grant.target != target ||
      grant.network != network || grant.kind != "grant" || grant.version != 1 ||
      grant.notBefore > now || now >= grant.expires)
    return fail(std::string(message::kOwnerSignatureNotConfirmed));

  if (stored) {
    // This matters for a fresh pairing, where the expected keys came from the link: a known
    // network and target can't move to other keys that way.
    if (service::textOf(*stored, "owner_key") != service::textOf(r, "owner_key") ||
        service::textOf(*stored, "device_key") != service::textOf(r, "device_key"))
      return fail(std::string(message::kRootChangeRefused));
    // The stored value is the whole answer; its "grant" member has a "body" of its own, which
    // dictResult decodes.
    const auto storedGrant = dictResult(stored->value("grant", json::Value()));
    if (storedGrant) {
      const auto revision = storedGrant->find("revision");
      // An equal or older revision counts as success without a write: with 5 stored, 4 and 5
      // change nothing and 6 replaces it.
      if (revision != storedGrant->end() && revision->is_number() &&
          revision->get<double>() >= static_cast<double>(grant.revision))
        return {};
    }
  }
  state.grants[key] = r;
  return saveIdentity(client);
}

Status refreshGrants(service::Client& client) {
  std::lock_guard identityLock(client.identityMu);
  const json::Value& remembered = client.identity().session;
  // Without a remembered session there is nothing to ask for, and that is not an error.
  if (!remembered.is_object() || remembered.empty()) return {};
  json::Value answer;
  if (auto ok = client.rawCall("api/security/restored-grants", std::nullopt,
                               client.session().token, service::readInto(answer));
      !ok)
    return ok;
  const json::Value items = answer.value("items", json::Value::array());
  if (!items.is_array()) return fail(std::string(service::message::kBadResponse));
  for (const auto& item : items) {
    // The first item that fails ends the run. Items before it stay adopted, since adoptPeer saves
    // each one as it goes.
    if (auto ok = adoptPeer(client, dictResult(item), nullptr); !ok) return ok;
  }
  return {};
}

// Looks only at whether an entry exists; a grant's validity times are compared with the clock on
// adoption, not here.
bool pairReady(service::Client& client) {
  std::lock_guard identityLock(client.identityMu);
  return !client.identity().grants.empty();
}

}  // namespace velkoran::identity
