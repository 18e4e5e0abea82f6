/*
 * Signs this device in with its own stored key and keeps the session renewed. One sign-in at a
 * time lives in the identity's pending table, whose phase moves from begin to prepared, sent and
 * adopted, and is saved at each step so that a restart can go on from there. rememberStart sends
 * the request, rememberSign checks the returned context and signs it, rememberResume carries on
 * from the stored phase, and completeSignIn opens, stores and acknowledges the session.
 * ensureRemembered decides whether any of this is due. It and signBridge take identityMu; the
 * other functions here do not lock it.
 */
#include "win7-client/identity/remembered_signin.hpp"

#include <cmath>
#include <optional>

#include "security/core/crypto/aes_gcm.hpp"
#include "security/core/record.hpp"

namespace velkoran::identity {
namespace {

constexpr std::string_view kKind = "remembered-session";
constexpr std::size_t kResultKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = protocol::crypto::kAesGcmTagBytes;

std::unexpected<Error> failWith(std::string_view text) { return fail(std::string(text)); }

// Returns a pointer into the table, so it holds only while that table lives unchanged. A value
// that is not a table gives null, just like a missing key.
const json::Value* member(const json::Value& table, std::string_view key) {
  if (!table.is_object()) return nullptr;
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &*it;
}

using service::textOf;

// Keeps a missing or non-text member apart from an empty text, which matters wherever two values
// are compared.
std::optional<std::string> exactText(const json::Value& table, std::string_view key) {
  const json::Value* v = member(table, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only a JSON true counts; 1, "true" and a missing member are all false.
bool isTrue(const json::Value& table, std::string_view key) {
  const json::Value* v = member(table, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A number taken as whole seconds (truncated); absent for anything that is
// not a number of a sane size.
std::optional<std::int64_t> wholeSeconds(const json::Value& table, std::string_view key) {
  const json::Value* v = member(table, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Rounds towards zero, so 12.9 becomes 12.
  const double d = std::trunc(v->get<double>());
  // The bound keeps the cast below in range of int64, whose limit is about 9.2e18. It also keeps
  // the difference of two such values from overflowing, which inWindow relies on.
  if (!std::isfinite(d) || std::fabs(d) > 4e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// An empty object counts as no table, so a cleared session or one that was never filled reads as
// absent.
bool isTable(const json::Value& v) {
  return v.is_object() && !v.empty();
}

Status save(service::Client& client) {
  return client.store().saveIdentity(client.identity());
}

Status dropPending(service::Client& client) {
  client.identity().pending = nullptr;
  return save(client);
}

std::string bodyText(const json::Value& body) {
  // Our own tables hold only texts, flags and tables: always writable.
  return json::canonical(body).value_or("{}");
}

// Answers are untrusted: strict JSON, and a table.
service::ResponseReader readTable(json::Value& out) {
  // The reader holds a reference, so out must outlive the call it is passed to. It is assigned
  // only after both checks, so a rejected answer leaves it as it was.
  return [&out](std::string_view body) -> Status {
    json::Value value;
    if (auto ok = json::strict(body, value); !ok) return ok;
    if (!value.is_object()) return json::rejected(json::kInvalidSchema);
    out = std::move(value);
    return {};
  };
}

// True only for an answer from the service itself with this status; a lost connection doesn't
// match.
bool isServiceStatus(const Status& s, int status) {
  return !s && s.error().kind == ErrorKind::kService && s.error().status == status;
}

std::string beginPath(std::string_view purpose) {
  return "api/auth/remembered/" + std::string(purpose) + "/begin";
}

// The time window shared by sign-in and bridge contexts.
bool inWindow(const json::Value& context, std::int64_t now) {
  const auto issued = wholeSeconds(context, "issued");
  const auto expires = wholeSeconds(context, "expires");
  // The start is included and the end is not: issued at 100 and expiring at 160, a context passes
  // the clock test from 100 to 159. A context with too long a lifetime is refused even while it is
  // current.
  return issued && expires && now >= *issued && now < *expires &&
         *expires - *issued <= kMaxContextLifetime;
}

// Both sides must be present. Comparing two optionals directly would also call two missing members
// equal.
bool sameText(const json::Value& a, const json::Value& b, std::string_view key) {
  const auto x = exactText(a, key);
  const auto y = exactText(b, key);
  return x && y && *x == *y;
}

// AES-256-GCM open of nonce || ciphertext || tag.
Result<std::string> openResult(std::string_view key, std::string_view sealed,
                               std::string_view aad) {
  // Checked first because the cuts below need a full nonce, and the rest must hold at least a tag.
  if (key.size() != kResultKeyBytes || sealed.size() < kNonceBytes + kTagBytes)
    return failWith(message::kResultNotConfirmed);
  // The first 12 bytes are the nonce; everything after them, tag included, goes in as one piece.
  auto plain = protocol::crypto::openAes256Gcm(key, sealed.substr(0, kNonceBytes),
                                               sealed.substr(kNonceBytes), aad);
  if (!plain) return failWith(message::kResultNotConfirmed);
  return std::move(*plain);
}

// The decrypted session must belong to the device and network the proof was
// made for, and be a remembered session with both tokens.
bool sessionFits(const json::Value& session, const json::Value& pending) {
  const json::Value* device = member(session, "device");
  return device && exactText(*device, "id") == exactText(pending, "target") &&
         exactText(session, "network_id") == exactText(pending, "network") &&
         isTrue(session, "remembered") && !isTrue(session, "authority_changed") &&
         !textOf(session, "refresh_token").empty() && !textOf(session, "token").empty();
}

// The failed finish of a sign-in that the service reports it never
// finished and never will: nothing was issued for it, so it is dropped and
// the user told how to go on.
Status abandon(service::Client& client) {
  // Read before dropPending clears the table it comes from.
  const bool login = textOf(client.identity().pending, "purpose") == "login";
  if (auto ok = dropPending(client); !ok) return ok;
  // Fails even when the drop succeeded: a login needs the password again, while the other purposes
  // can begin anew.
  return failWith(login ? message::kRepeatLogin : message::kBeginExpired);
}

// Steps after the service's answer to finish or result: check, open, adopt, ack.
Status completeSignIn(service::Client& client, const json::Value& answer,
                      const json::Value& statusBody) {
  // A reference into the identity, so the changes made below are part of what save writes.
  json::Value& pending = client.identity().pending;
  const json::Value* request = member(pending, "request");
  json::Value session;
  // A session kept by an earlier run is used as it is, without decrypting and without looking at
  // the answer. That is why rememberResume may pass an empty answer in the adopted phase.
  if (isTable(pending.value("session", json::Value()))) {
    session = pending["session"];
  } else {
    // The result must be for the proof that was signed and the device it named, before any
    // decryption is tried.
    if (!sameText(answer, pending, "proof_hash") ||
        exactText(answer, "device_id") != exactText(pending, "target"))
      return failWith(message::kResultMismatch);
    auto sealed = protocol::decodeRaw(textOf(answer, "encrypted_result"));
    if (!sealed || sealed->size() < kNonceBytes + kTagBytes)
      return failWith(message::kDamagedResult);
    auto key = protocol::decodeRaw(textOf(pending, "result_key"));
    if (!key) return std::unexpected(key.error());
    // The request id and proof hash, joined by "|", are authenticated along with the ciphertext. A
    // result sealed for another sign-in fails to open even under the same key.
    const std::string aad = textOf(request ? *request : json::Value(), "request_id") + "|" +
                            textOf(pending, "proof_hash");
    auto plain = openResult(*key, *sealed, aad);
    if (!plain) return std::unexpected(plain.error());
    if (auto ok = json::strict(*plain, session); !ok) return ok;
    if (!session.is_object()) return json::rejected(json::kInvalidSchema);
  }
  // Applies to a kept session as well as to a freshly opened one.
  if (!sessionFits(session, pending)) return failWith(message::kIdentityChanged);

  auto& identity = client.identity();
  identity.session = session;
  identity.network = textOf(session, "network_id");
  // The session also goes into the pending table and is saved together with the phase. If a later
  // step fails, the next resume finds it there and needs no second decryption.
  pending["session"] = session;
  pending["phase"] = "adopted";
  if (auto ok = save(client); !ok) return ok;

  const json::Value& device = session["device"];
  const service::Session adopted{textOf(session, "token"), textOf(device, "id"),
                                 textOf(session, "username")};
  // The identity is saved first, then the session, and only then does the running client switch
  // over. A failed save therefore leaves the client on its old session, with the pending table
  // ready to resume.
  if (auto ok = client.store().saveSession(adopted); !ok) return ok;
  client.adoptSession(adopted, isTrue(device, "trusted"));

  // Sent last, once the session is stored on this side. If it fails for another reason than those
  // below, the adopted phase stays and a later resume acknowledges again.
  if (auto ok = client.rawCall("api/auth/remembered/ack", bodyText(statusBody), ""); !ok) {
    // The service no longer holds the result, which is all the ack asks for.
    if (!isServiceStatus(ok, 404) && !isServiceStatus(ok, 410)) return ok;
  }
  return dropPending(client);
}

}  // namespace

// Gives the device's private key, creating its seed on first use. Callers can count on a seed that
// has been saved, not one that exists in memory alone.
Result<std::string> identityKey(service::Client& client) {
  auto& identity = client.identity();
  if (identity.seed.empty()) {
    // Without a store that keeps the identity, a new key would be lost at exit, and whatever was
    // bound to it with it.
    if (!client.store().keepsIdentity()) return failWith(message::kNoKeyStore);
    const std::string seed = client.platform.randomBytes(32);
    if (seed.size() != 32) return fail("secure random unavailable");
    identity.seed = protocol::encode(seed);
    if (auto ok = client.store().saveIdentity(identity); !ok) {
      // Takes the unsaved seed back, so the next call starts over instead of using a key that was
      // not stored.
      identity.seed.clear();
      return std::unexpected(ok.error());
    }
  }
  std::string seed;
  // Checked on every call, so a stored seed that is damaged or of the wrong length is reported
  // rather than used.
  if (!json::decodeBase64(identity.seed, seed) || seed.size() != 32)
    return failWith(message::kDamagedKey);
  auto key = protocol::Ed25519PrivateKey::fromSeed(seed);
  if (!key) return failWith(message::kDamagedKey);
  return key->bytes();
}

Result<std::string> publicIdentity(service::Client& client) {
  auto key = identityKey(client);
  if (!key) return key;
  // The key's bytes hold the 32-byte seed first and the public half after it.
  return protocol::encode(std::string_view(*key).substr(32));
}

// n counts random bytes, not characters; the encoded text is longer.
std::string rawRandom(service::Client& client, std::size_t n) {
  return protocol::encodeRaw(client.platform.randomBytes(n));
}

Status rememberStart(service::Client& client, std::string_view purpose, std::string_view user,
                     std::string_view password, std::string_view deviceName) {
  auto& identity = client.identity();
  // An unfinished sign-in goes first, and the arguments of this call are then ignored. Starting
  // over would throw away a proof the service may already have accepted.
  if (!identity.pending.is_null()) return rememberResume(client);
  if (purpose != "login" && purpose != "bind" && purpose != "refresh")
    return fail("unknown sign-in purpose");

  auto publicKey = publicIdentity(client);
  if (!publicKey) return std::unexpected(publicKey.error());
  const std::string resultKey = client.platform.randomBytes(kResultKeyBytes);
  if (resultKey.size() != kResultKeyBytes) return fail("secure random unavailable");

  json::Value request = json::Value::object();
  // 24 random bytes give 48 hex digits after the prefix.
  request["request_id"] =
      std::string(kRequestIdPrefix) + protocol::hex(client.platform.randomBytes(24));
  request["public_key"] = *publicKey;
  // A refresh proves itself with the stored refresh token. The other purposes make up a new
  // secret, which later serves to ask for the result.
  request["auth_secret"] = purpose == "refresh" ? textOf(identity.session, "refresh_token")
                                                : rawRandom(client, 48);
  // Begin carries only the hash of the result key; the key itself follows with finish.
  request["result_key_hash"] = protocol::hash(resultKey);
  request["device_name"] = std::string(deviceName);
  request["device_kind"] = "host";
  std::string bearer;
  // A bind runs under the current session and a refresh names the device of the remembered one. A
  // login sends no device_id, so the service's choice of device is accepted later.
  if (purpose == "bind") {
    const service::Session current = client.session();
    request["device_id"] = current.deviceId;
    bearer = current.token;
  } else if (purpose == "refresh") {
    const json::Value* device = member(identity.session, "device");
    request["device_id"] = device ? textOf(*device, "id") : std::string();
  }

  identity.pending = json::Value{{"phase", "begin"},
                                 {"purpose", std::string(purpose)},
                                 {"request", request},
                                 {"result_key", protocol::encodeRaw(resultKey)},
                                 {"bearer", bearer}};
  // Saved before anything is sent, so that the secret and result key outlive a crash during the
  // call.
  if (auto ok = save(client); !ok) return ok;

  // The password goes into this copy only, after the save, and so doesn't reach the stored table.
  json::Value body = request;
  if (purpose == "login") {
    body["username"] = std::string(user);
    body["password"] = std::string(password);
  }
  json::Value response;
  const auto sent = client.rawCall(beginPath(purpose), bodyText(body), bearer, readTable(response));
  if (sent) return rememberSign(client, response);
  const Error& e = sent.error();
  // A 4xx other than 409 is a refusal, so the attempt is dropped: 403 clears it, while 409, 503 or
  // a lost connection keep it for rememberResume. The error is returned either way.
  if (e.kind == ErrorKind::kService && e.status >= 400 && e.status <= 499 && e.status != 409) {
    if (auto ok = dropPending(client); !ok) return ok;
  }
  return sent;
}

// Checks that the context answers this very request, signs it and stores the proof, then leaves
// the sending to rememberResume.
Status rememberSign(service::Client& client, const json::Value& beginResponse) {
  auto& identity = client.identity();
  json::Value& pending = identity.pending;
  const json::Value* found = member(beginResponse, "context");
  const json::Value context = found ? *found : json::Value::object();
  const json::Value* requestPtr = member(pending, "request");
  // A copy, because the pending table it comes from is changed further down.
  const json::Value request = requestPtr ? *requestPtr : json::Value::object();

  const auto version = member(context, "version");
  // What gets signed must repeat what was asked: purpose, request id, public key and result key
  // hash, all for this service and inside the time window. A context made for another request or
  // address is thus not signed.
  const bool contextFits =
      textOf(context, "kind") == kKind && version && version->is_number() &&
      std::trunc(version->get<double>()) == 1.0 && sameText(context, pending, "purpose") &&
      exactText(context, "audience") == client.Base && sameText(context, request, "request_id") &&
      sameText(context, request, "public_key") && sameText(context, request, "result_key_hash") &&
      !textOf(context, "device").empty() && !textOf(context, "network").empty() &&
      inWindow(context, client.platform.now());
  if (!contextFits) return failWith(message::kContextMismatch);

  const std::string device = textOf(context, "device");
  const std::string network = textOf(context, "network");
  const std::string knownDevice = textOf(request, "device_id");
  // A bind or refresh must stay on the device it named; a login named none and skips this check.
  if (!knownDevice.empty() && knownDevice != device) return failWith(message::kDeviceChanged);
  if (!protocol::isIdentifier(network) || !protocol::isIdentifier(device))
    return failWith(message::kBadNetworkOrDevice);
  // Once the identity belongs to a network, a sign-in that leads to another one is refused before
  // anything is signed.
  if (!identity.network.empty() && identity.network != network)
    return failWith(message::kOtherAccount);

  auto key = identityKey(client);
  if (!key) return std::unexpected(key.error());
  auto proof = protocol::sign(context, *key);
  if (!proof) return std::unexpected(proof.error());

  pending["proof"] = json::Value{{"body", proof->body}, {"signature", proof->signature}};
  // The hash covers body and signature joined by a dot. It identifies this proof in the result
  // call, in the answer and in the decryption.
  pending["proof_hash"] = protocol::hash(proof->body + "." + proof->signature);
  pending["target"] = device;
  pending["network"] = network;
  // The complete proof is on disk before finish is tried, so each retry sends the same one.
  pending["phase"] = "prepared";
  if (auto ok = save(client); !ok) return ok;
  return rememberResume(client);
}

// Carries on from the stored phase: begin asks for a context again, prepared sends finish, and
// sent or adopted ask for the result first. With nothing pending it succeeds at once.
Status rememberResume(service::Client& client) {
  json::Value& pending = client.identity().pending;
  if (pending.is_null()) return {};
  const std::string phase = textOf(pending, "phase");
  const std::string purpose = textOf(pending, "purpose");
  const json::Value* requestPtr = member(pending, "request");
  // Copied because the steps below may clear or change the pending table.
  const json::Value request = requestPtr ? *requestPtr : json::Value::object();
  const std::string bearer = textOf(pending, "bearer");

  if (phase == "begin") {
    // The password is never stored, so a login cannot be asked again.
    if (purpose == "login") {
      if (auto ok = dropPending(client); !ok) return ok;
      return failWith(message::kRepeatLogin);
    }
    json::Value response;
    // Repeats the stored request under the same request id. A failure here leaves the table in
    // place for another try.
    if (auto ok = client.rawCall(beginPath(purpose), bodyText(request), bearer, readTable(response));
        !ok)
      return ok;
    const json::Value* context = member(response, "context");
    const auto expires = context ? wholeSeconds(*context, "expires") : std::nullopt;
    // A context that has already run out can't be signed, so the attempt is dropped below and a
    // new one can begin.
    if (expires && *expires > client.platform.now()) return rememberSign(client, response);
    if (auto ok = dropPending(client); !ok) return ok;
    return failWith(message::kBeginExpired);
  }

  // Asking for the result and acknowledging it need the secret and the proof hash, but neither the
  // proof nor the result key.
  const json::Value statusBody{{"request_id", textOf(request, "request_id")},
                               {"auth_secret", textOf(request, "auth_secret")},
                               {"proof_hash", textOf(pending, "proof_hash")}};
  const json::Value* proof = member(pending, "proof");
  const json::Value finishBody{{"request_id", textOf(request, "request_id")},
                               {"auth_secret", textOf(request, "auth_secret")},
                               {"proof", proof ? *proof : json::Value::object()},
                               {"result_key", textOf(pending, "result_key")}};
  json::Value answer;
  if (phase == "prepared") {
    // Marks that finish may have reached the service. If the connection breaks afterwards, the
    // next resume asks for the result before sending finish again.
    pending["phase"] = "sent";
    if (auto ok = save(client); !ok) {
      // Finish goes out only once "sent" is on disk.
      pending["phase"] = "prepared";
      return ok;
    }
    if (auto ok = client.rawCall("api/auth/remembered/finish", bodyText(finishBody), bearer,
                                 readTable(answer));
        !ok)
      return ok;
  } else {
    auto asked = client.rawCall("api/auth/remembered/result", bodyText(statusBody), "",
                                readTable(answer));
    if (!asked && phase == "sent" && (isServiceStatus(asked, 409) || isServiceStatus(asked, 404))) {
      // The service holds no result: the finish never reached it. The same
      // stored proof and key go out again; nothing is signed anew.
      auto finished = client.rawCall("api/auth/remembered/finish", bodyText(finishBody), bearer,
                                     readTable(answer));
      // The service won't take this proof any more, so keeping it would only repeat the same
      // failure on each resume.
      if (!finished && (isServiceStatus(finished, 410) || isServiceStatus(finished, 404)))
        return abandon(client);
      if (!finished) return finished;
    } else if (!asked && phase == "adopted" &&
               (isServiceStatus(asked, 404) || isServiceStatus(asked, 410))) {
      // Past the service's retention: the session adopted before is the
      // result, so the sign-in finishes with it instead of locking out.
      return completeSignIn(client, json::Value::object(), statusBody);
    } else if (!asked) {
      // For other failures the phase stays as it is, and a later call asks again.
      return asked;
    }
  }
  return completeSignIn(client, answer, statusBody);
}

// Does at most one step of upkeep per call: finish what is pending, bind a plain session, or renew
// one that is close to its end. When none of these is due, it succeeds without a request.
Status ensureRemembered(service::Client& client) {
  if (!client.store().keepsIdentity()) return {};
  // Held through the whole exchange, network calls included, since the functions called below
  // change the identity without locking.
  std::lock_guard lock(client.identityMu);
  auto& identity = client.identity();
  if (!identity.pending.is_null()) return rememberResume(client);
  const service::Session current = client.session();
  // Nobody is signed in, so there is nothing to bind or renew.
  if (current.token.empty()) return {};
  if (!isTable(identity.session)) {
    // A session from a plain login: bound to the device key once the owner
    // has confirmed the device.
    json::Value me;
    if (auto ok = client.rawCall("api/me", std::nullopt, current.token, readTable(me)); !ok)
      return ok;
    // Binding waits for this flag; until then each call asks again and reports that the device
    // needs confirming.
    if (!isTrue(me, "trusted")) return failWith(message::kConfirmDeviceFirst);
    return rememberStart(client, "bind", "", "", textOf(me, "name"));
  }
  const json::Value* expires = member(identity.session, "access_expires");
  // A missing or non-numeric expiry counts as 0, which leads to a renewal at once.
  const double until = expires && expires->is_number() ? expires->get<double>() : 0.0;
  // Renews kRenewAhead seconds before the end rather than after it: with an end at 1000 and a
  // margin of 60, from 940 on.
  if (static_cast<double>(client.platform.now() + kRenewAhead) >= until)
    return rememberStart(client, "refresh", "", "", kRefreshDeviceName);
  return {};
}

// Signs a bridge context only if it names this device, network, key and service, and the hash of
// the given token. The result is returned and nothing is stored.
Result<protocol::Signed> signBridge(service::Client& client, const json::Value& context,
                                    std::string_view token) {
  std::lock_guard lock(client.identityMu);
  auto key = identityKey(client);
  if (!key) return std::unexpected(key.error());
  const std::string device = client.session().deviceId;
  const std::string& network = client.identity().network;
  // Derived from the key that will sign, so the context can't name a different one.
  const std::string publicKey = protocol::encode(std::string_view(*key).substr(32));
  // An empty device or network never matches: a bridge needs a bound session.
  const bool fits = textOf(context, "kind") == kKind && textOf(context, "purpose") == "bridge" &&
                    exactText(context, "audience") == client.Base && !device.empty() &&
                    exactText(context, "device") == device && !network.empty() &&
                    exactText(context, "network") == network &&
                    exactText(context, "public_key") == publicKey &&
                    exactText(context, "result_key_hash") == protocol::hash(token) &&
                    inWindow(context, client.platform.now());
  if (!fits) return failWith(message::kBridgeMismatch);
  // Signs the context exactly as received; the checks above decide whether, not what, to sign.
  return protocol::sign(context, *key);
}

}  // namespace velkoran::identity
