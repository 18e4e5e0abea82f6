/*
 * Turns one task into the signed text that goes with its submission. commandSecurity looks up the
 * stored grant by network and host, checks its signature and then its limits, and stops at the
 * first check that fails. After that the task is written out by orderedIntent, and a command
 * signed with the device key ties the hash of that text to the grant. The order of the checks
 * decides which refusal comes back when several things are wrong at once.
 */
#include "win7-client/identity/command_security.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "security/core/protocol.hpp"
#include "win7-client/identity/remembered_signin.hpp"

namespace velkoran::identity {
namespace {

// The payload hash covers the exact bytes, so moving a name here changes the hash of an otherwise
// equal task. An intent member that is not listed is left out of the text without an error.
constexpr std::array<std::string_view, 18> kIntentOrder = {
    "type",       "id",         "network",          "sender",          "target",
    "project_id", "text",       "action",           "full_access",     "attachments",
    "model",      "effort",     "account_identity", "conversation_id", "native_thread_id",
    "job_id",     "request_id", "decision"};

constexpr std::string_view kAction = "agent.turn.start";
constexpr std::string_view kResource = "ai-workspace";

// The view's value under `key` with its JSON type, or "" when absent or null.
json::Value optional(const json::Value& view, std::string_view key) {
  if (!view.is_object()) return "";
  const auto it = view.find(key);
  if (it == view.end() || it->is_null()) return "";
  return *it;
}

// A list that is absent permits nothing, just as an empty one does.
bool holds(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

// The members are written in the order given here. Keeping the request as a typed record, not a
// JSON table, keeps its grant ahead of its command.
struct SecurityBlock {
  std::string payload;
  protocol::Request request;
  static constexpr auto fields() {
    return json::fields(json::field("payload", &SecurityBlock::payload),
                        json::field("request", &SecurityBlock::request));
  }
};

}  // namespace

Result<std::string> orderedIntent(const json::Value& intent) {
  if (!intent.is_object()) return fail("task intent is not a table");
  std::string out = "{";
  for (const std::string_view key : kIntentOrder) {
    const auto it = intent.find(key);
    if (it == intent.end()) return fail("task intent without " + std::string(key));
    // The text holds only the opening brace, size 1, before the first member, so no comma is
    // written there.
    if (out.size() > 1) out += ',';
    json::appendString(out, key);
    out += ':';
    if (!json::appendValue(out, *it)) return fail("task intent value cannot be written");
  }
  out += '}';
  return out;
}

Result<std::string> commandSecurity(service::Client& client, const json::Value& view,
                                    std::string_view commandId, std::string_view taskText,
                                    bool fullAccess) {
  // The iterator into the stored grants and the device key must belong to the same identity state,
  // so the lock covers the lookup as well as the signing.
  std::lock_guard identityLock(client.identityMu);
  const std::string host = service::textOf(view, "host_id");
  const std::string network = client.identity().network;
  // Grants are keyed by network and host, for example "network-1|main". A view without a host
  // finds no entry and ends in the pairing refusal.
  const auto entry = client.identity().grants.find(network + "|" + host);
  if (entry == client.identity().grants.end())
    return fail(std::string(message::kPairThisDeviceFirst));

  protocol::Signed storedGrant;
  protocol::Grant grant;
  // The strict read refuses a stored value of the wrong shape before the signature is looked at.
  // The limits checked below come from the signed body, not from other fields of the entry.
  if (!json::strict(service::encodeBody(entry->second.value("grant", json::Value())),
                    storedGrant) ||
      !protocol::verifySigned(storedGrant.body, storedGrant.signature,
                              service::textOf(entry->second, "owner_key"), grant))
    return fail(std::string(message::kGrantSignatureDamaged));

  auto key = identityKey(client);
  if (!key) return std::unexpected(key.error());
  const std::string deviceId = client.session().deviceId;
  const std::int64_t now = client.platform.now();
  // The key part from byte 32 on is the public half that the grant must name. With now at 1000, a
  // grant ending at 1045 passes and one ending at 1044 does not; a start equal to now passes.
  if (grant.subject != deviceId || grant.subjectKey != protocol::encode(key->substr(32)) ||
      grant.target != host || grant.network != network || grant.notBefore > now ||
      grant.expires < now + kCommandLifetime)
    return fail(std::string(message::kNoValidCommandGrant));
  if (!holds(grant.actions, kAction) || !holds(grant.resources, kResource))
    return fail(std::string(message::kAIStartNotAllowed));

  // Unused members stay as empty values because orderedIntent fails on a missing one. Their order
  // here has no effect on the text.
  const json::Value intent = {{"type", "command"},
                              {"id", commandId},
                              {"network", network},
                              {"sender", deviceId},
                              {"target", host},
                              {"project_id", optional(view, "selected_id")},
                              {"text", taskText},
                              {"action", "run"},
                              {"full_access", fullAccess},
                              {"attachments", json::Value::array()},
                              {"model", ""},
                              {"effort", ""},
                              {"account_identity", ""},
                              {"conversation_id", optional(view, "conversation_id")},
                              {"native_thread_id", optional(view, "thread_id")},
                              {"job_id", ""},
                              {"request_id", ""},
                              {"decision", ""}};
  auto payload = orderedIntent(intent);
  if (!payload) return std::unexpected(payload.error());

  protocol::Command command;
  command.version = 1;
  command.kind = "command";
  command.network = network;
  command.id = std::string(commandId);
  command.subject = deviceId;
  command.target = host;
  command.grantId = grant.id;
  command.grantRevision = grant.revision;
  command.action = std::string(kAction);
  command.resource = std::string(kResource);
  command.epoch = 0;
  command.issued = now;
  command.expires = now + kCommandLifetime;
  // The hash is taken over the plain text, while the block carries it encoded, so a reader has to
  // decode the payload before comparing.
  command.payloadHash = protocol::hash(*payload);
  auto signedCommand = protocol::sign(command, *key);
  if (!signedCommand) return std::unexpected(signedCommand.error());

  return json::canonical(
      SecurityBlock{protocol::encode(*payload), {storedGrant, std::move(*signedCommand)}});
}

}  // namespace velkoran::identity
