/*
 * Signs the device in and out and reads the account view, turning service answers into client
 * state. Login, logout and refresh hold actionMu for their whole run, so one ends before another
 * starts; identityMu is taken second and only around identity work. Login takes the remembered or
 * the plain path, depending on whether the store keeps an identity. On the plain path and in
 * logout the store is written before the session in memory, so a failed write leaves the client's
 * session as it was.
 */
#include "win7-client/identity/signin.hpp"

#include <mutex>

#include "win7-client/identity/remembered_signin.hpp"

namespace velkoran::identity {
namespace {

bool isLowerHex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status plainLogin(service::Client& client, std::string_view user, std::string_view password,
                  std::string_view deviceName) {
  const json::Value request = {
      {"username", user}, {"password", password}, {"device_name", deviceName}, {"kind", "host"}};
  json::Value response;
  if (auto ok = client.call("api/login", service::encodeBody(request), service::readInto(response));
      !ok)
    return ok;
  service::Session session{service::textOf(response, "token"),
                           service::textOf(response.value("device", json::Value()), "id"),
                           service::textOf(response, "username")};
  if (session.token.empty() || session.deviceId.empty())
    return fail(std::string(message::kNoDeviceSession));
  if (!client.store().saveSession(session)) return fail(std::string(message::kSessionNotProtected));
  client.setSession(std::move(session));
  return {};
}

}  // namespace

// Cuts UTF-8 text between characters and returns a view into the input, not a copy. The cut falls
// on the next lead byte, so the last character keeps its tail: "Win7 · TEST" with a limit of 6
// gives the 7 bytes of "Win7 ·".
std::string_view cutToCharacters(std::string_view text, std::size_t maxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only; continuation bytes belong to the character before.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

Status login(service::Client& client, std::string_view user, std::string_view password,
             std::string_view deviceName) {
  std::lock_guard action(client.actionMu);
  if (client.pendingCopy()) return fail(std::string(message::kCheckPendingFirst));
  deviceName = cutToCharacters(deviceName, kMaxDeviceNameChars);
  if (user.size() < 3 || password.size() < 10) return fail(std::string(message::kEnterCredentials));
  if (!client.session().token.empty()) return fail(std::string(message::kSignOutFirst));
  if (client.store().keepsIdentity()) {
    std::lock_guard identity(client.identityMu);
    // The lock variable named identity does not hide the namespace here: a name before :: is
    // looked up only among namespaces and types.
    return identity::rememberStart(client, "login", user, password, deviceName);
  }
  return plainLogin(client, user, password, deviceName);
}

Status logout(service::Client& client) {
  std::lock_guard action(client.actionMu);
  if (client.pendingCopy()) return fail(std::string(message::kCheckPendingResultFirst));
  if (client.actionsPaused()) return fail(std::string(message::kWaitForUpdate));
  const service::Session current = client.session();
  if (current.token.empty()) return {};
  {
    std::lock_guard identity(client.identityMu);
    const auto& pending = client.identity().pending;
    // A sign-in past "begin", such as "sent", blocks logout; one still at "begin" is dropped
    // below. The scope frees identityMu before the network request.
    if (pending.is_object() && service::textOf(pending, "phase") != "begin")
      return fail(std::string(message::kUnfinishedSignIn));
  }
  // No renewal first: a session that can no longer be renewed must still end.
  if (auto ok = client.rawCall("api/logout", std::string("{}"), current.token); !ok) {
    // A 401 means the service no longer accepts the token, so the sign-out carries on locally;
    // other failures return with the local session untouched.
    if (!(ok.error().kind == ErrorKind::kService && ok.error().status == 401)) return ok;
  }
  if (!client.store().saveSession(service::Session{}))
    return fail(std::string(message::kLocalSessionNotCleared));
  if (client.store().keepsIdentity()) {
    std::lock_guard identity(client.identityMu);
    auto& state = client.identity();
    // Only session and pending are cleared; the seed stays, so the device key outlives the
    // sign-out.
    state.session = nullptr;
    state.pending = nullptr;
    if (auto ok = client.store().saveIdentity(state); !ok) return ok;
  }
  client.setSession(service::Session{});
  return {};
}

Result<AccountView> refresh(service::Client& client) {
  std::lock_guard action(client.actionMu);
  json::Value me;
  if (auto ok = client.call("api/me", std::nullopt, service::readInto(me)); !ok)
    return std::unexpected(ok.error());
  const std::string id = service::textOf(me, "id");
  if (!me.is_object() || !me.contains("id") || !me["id"].is_string() ||
      id != client.session().deviceId)
    return fail(std::string(message::kDeviceIdentityChanged));
  const auto trusted = me.find("trusted");
  // A missing or non-boolean value, such as 1, counts as untrusted.
  const bool isTrusted = trusted != me.end() && trusted->is_boolean() && trusted->get<bool>();
  // Set before the early return, so that lost trust is recorded too.
  client.setTrusted(isTrusted);
  if (!isTrusted) return fail(std::string(message::kAwaitingOwner) + id);
  if (auto ok = client.upkeep().refreshGrants(); !ok) return std::unexpected(ok.error());
  json::Value answer;
  if (auto ok = client.call("api/conversations/current", std::nullopt, service::readInto(answer));
      !ok)
    return std::unexpected(ok.error());
  AccountView view = readAccountView(answer);
  if (!isLowerHex32(view.conversationId)) return fail(std::string(message::kNoSharedConversation));
  // Reached only with a well-formed conversation id, so a refused view keeps the former
  // coordinator.
  client.setCurrentCoordinator(view.hostId);
  return view;
}

}  // namespace velkoran::identity
