#include "win7-client/tasks/submission.hpp"

#include <mutex>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/identity/command_security.hpp"
#include "win7-client/tasks/jobs.hpp"

namespace velkoran::tasks {
namespace {

bool isConversationId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// 48 lowercase hex digits from the client's random source.
std::string randomIdentifier(service::Client& client) {
  return protocol::hex(client.platform.randomBytes(24));
}

std::string conversationPath(std::string_view id) {
  return "api/conversations/" + std::string(id);
}

}  // namespace

// The zero byte marks where the id ends. Without it ("a", "bc") and ("ab", "c") would both hash
// "abc".
std::string taskDigest(std::string_view conversation, std::string_view text) {
  std::string joined(conversation);
  joined += '\0';
  joined += text;
  return protocol::hash(joined);
}

Status select(service::Client& client, std::string_view id, std::int64_t expectedRevision) {
  if (!isConversationId(id)) return fail(std::string(message::kBadConversation));
  const json::Value body = {{"expected_revision", expectedRevision},
                            {"request_id", "win7-select-" + randomIdentifier(client)}};
  json::Value ignored;
  return client.call(conversationPath(id) + "/select", service::encodeBody(body),
                     service::readInto(ignored));
}

void clearPending(service::Client& client) {
  client.setPending(std::nullopt);
  (void)client.store().savePending(nullptr);
}

Status submit(service::Client& client, std::string_view id, std::string_view text) {
  std::lock_guard actionLock(client.actionMu);
  if (!isConversationId(id) || base::trimSpace(text).empty())
    return fail(std::string(message::kEnterTask));
  if (base::codePointCount(text) > kMaxTaskCodePoints)
    return fail(std::string(message::kTaskTooLong));

  service::Pending pending{"win7-" + randomIdentifier(client), std::string(id),
                           taskDigest(id, text), "attempted", client.fullAI()};
  if (!client.claimPending(pending)) return fail(std::string(message::kPreviousUnconfirmed));
  if (auto saved = client.store().savePending(&pending); !saved) {
    client.setPending(std::nullopt);
    return fail(std::string(message::kJournalNotSaved));
  }

  json::Value body = {
      {"command_id", pending.id}, {"text", text}, {"full_access", pending.fullAccess}};
  if (client.store().keepsIdentity()) {
    json::Value view;
    if (auto got = client.call(conversationPath(id), std::nullopt, service::readInto(view)); !got) {
      clearPending(client);
      return got;
    }
    if (!view.is_object()) view = json::Value::object();
    view["conversation_id"] = id;
    auto security = identity::commandSecurity(client, view, pending.id, text, pending.fullAccess);
    if (!security) {
      clearPending(client);
      return std::unexpected(security.error());
    }
    body["security"] = *security;
  }

  json::Value answer;
  auto sent = client.call(conversationPath(id) + "/commands", service::encodeBody(body),
                          service::readInto(answer));
  if (!sent) {
    // Only a refusal proves the task never reached the agent.
    const Error& e = sent.error();
    if (e.kind == ErrorKind::kService && e.status >= 400 && e.status <= 499) clearPending(client);
    return sent;
  }
  if (service::textOf(answer, "command_id") != pending.id)
    return fail(std::string(message::kAnswerNotConfirmed));
  clearPending(client);
  return {};
}

Status checkPending(service::Client& client) {
  std::lock_guard actionLock(client.actionMu);
  const auto pending = client.pendingCopy();
  if (!pending) return {};
  auto jobs = jobList(client);
  if (!jobs) return std::unexpected(jobs.error());
  const json::Value* job = firstJob(*jobs, pending->id);
  if (!job) return fail(std::string(message::kNotFoundYet));
  const std::string state = service::textOf(*job, "state");
  if (state == "unknown") return fail(std::string(message::kJobUnknown));
  // Any state other than "unknown" settles the record, even a failure: the job was found, so the
  // delivery is no longer in doubt and a new task may be submitted.
  clearPending(client);
  if (state == "queued" || state == "accepted" || state == "running" || state == "completed")
    return {};
  return fail(std::string(message::kJobFailed));
}

}  // namespace velkoran::tasks
