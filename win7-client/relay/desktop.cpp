/*
 * Carries a signed desktop command from a relay frame to an effect and a journaled record.
 * runDesktop holds the action lock while it admits the frame, looks its id up in the journal,
 * refreshes authority, admits the same frame again and only then lets the journal call perform.
 * perform runs the action through the node's host and turns a file action's record into a signed
 * receipt. executeDesktop stands apart: it maps a non-file action to calls on a DesktopSystem and
 * knows nothing of frames or the journal.
 */
#include "win7-client/relay/desktop.hpp"

#include <chrono>
#include <mutex>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/identity/remembered_signin.hpp"
#include "win7-client/relay/frames.hpp"

namespace velkoran::relay {
namespace {

// The order is positional: a stored record that can't be loaded, a first save that fails before
// any effect, and a save that fails after the effect has run.
constexpr storage::JournalCodes kDesktopJournal{message::kDesktopJournalUnreadable,
                                                message::kDesktopJournalUnavailable,
                                                message::kDesktopOutcomeUnknown};

// What a command's digest covers. The exact security text is included beside the parsed intent, so
// a repeat matches only with the same envelope; a known id with another digest is refused by the
// journal.
struct DigestInput {
  desktop::DesktopIntent intent;
  std::string security;
  static constexpr auto fields() {
    return json::fields(json::field("intent", &DigestInput::intent),
                        json::field("security", &DigestInput::security));
  }
};

// The prefix decides three things: the checks made before journaling, which host call performs the
// action, and whether the record is returned as a signed receipt.
bool isFileAction(std::string_view action) {
  return action.starts_with("file.");
}

// Reads the key under identityMu and folds any failure to get it into the one code the peer may
// see.
Result<std::string> deviceKey(service::Client& client) {
  std::lock_guard lock(client.identityMu);
  auto key = identity::identityKey(client);
  if (!key) return json::rejected(message::kReceiptSignerUnavailable);
  return key;
}

// The record as journaled before the effect. A process that dies in between leaves exactly this,
// so both flags start false and the state claims no more than an attempt.
json::Value attemptedRecord(const desktop::DesktopIntent& intent, const std::string& deviceId,
                            const std::string& digest, std::int64_t now) {
  return {{"network", intent.network},
          {"sender", intent.sender},
          {"schema", 1},
          {"action_id", intent.id},
          {"device_id", deviceId},
          {"app_version", kAppVersion},
          {"action", intent.action},
          {"value", intent.value},
          {"request_sha256", digest},
          {"state", "attempted"},
          {"effect_requested", false},
          {"observed_result", false},
          {"issued", now}};
}

// The stored and returned form of a file action: the full record travels
// only inside this device's signature.
Result<json::Value> receipt(service::Client& client, const json::Value& record) {
  // The file action has already been tried by now, which is why runDesktop makes sure of the key
  // before it journals anything.
  auto key = deviceKey(client);
  if (!key) return std::unexpected(key.error());
  auto signedRecord = protocol::sign(record, *key);
  if (!signedRecord) return std::unexpected(signedRecord.error());
  // Only these six fields are readable outside the signature. The failure code and the file result
  // are found only in the signed body.
  json::Value out = json::Value::object();
  for (const char* field :
       {"action_id", "device_id", "app_version", "action", "request_sha256", "state"})
    out[field] = record.at(field);
  out["signed_file_result"] = {{"body", signedRecord->body},
                               {"signature", signedRecord->signature}};
  return out;
}

// Works on the attempted record handed over by the journal. A returned record is the outcome,
// failed or completed; a returned error is no outcome, and the journal keeps "attempted".
Result<json::Value> perform(Node& node, const desktop::DesktopIntent& intent, json::Value record) {
  if (isFileAction(intent.action)) {
    if (!node.host.offers(Host::Operation::kFiles))
      return json::rejected(message::kFileAdapterUnavailable);
    auto result = node.host.executeFile(intent.action, intent.value, intent.id);
    if (result) {
      record["state"] = "completed";
      record["effect_requested"] = true;
      record["file_result"] = std::move(*result);
    } else {
      // effect_requested stays false on this path; only the state and the code change.
      record["state"] = "failed";
      record["code"] = message::kNativeActionFailed;
    }
    return receipt(node.Client, record);
  }
  // The executor's own words stay here: the network only learns that it failed.
  if (node.host.executeDesktop(intent.action, intent.value)) {
    // Completed means that the host accepted the action. observed_result stays false because
    // nothing here checks the effect.
    record["state"] = "completed";
    record["effect_requested"] = true;
  } else {
    record["state"] = "failed";
    record["code"] = message::kNativeActionFailed;
  }
  return record;
}

}  // namespace

// Changes no state, so runDesktop can call it twice on one frame. The intent's fields are used
// only after openDesktop has accepted the signature.
Result<desktop::DesktopIntent> admitDesktop(service::Client& client, const json::Value& frame) {
  protocol::Signed envelope;
  const std::string security = service::textOf(frame, "security");
  if (security.empty() || !json::strict(security, envelope))
    return json::rejected(message::kDesktopSignatureRequired);

  const std::string sender = service::textOf(frame, "sender_id");
  std::string network, senderKey;
  {
    // Copies what is needed and lets go of the lock before the signature is checked.
    std::lock_guard lock(client.identityMu);
    network = client.identity().network;
    // Grants are keyed by network and sender, as in "network-1|main", so a pairing made under
    // another network isn't found.
    const auto entry = client.identity().grants.find(network + "|" + sender);
    if (entry != client.identity().grants.end())
      senderKey = service::textOf(entry->second, "device_key");
  }
  if (senderKey.empty()) return json::rejected(message::kDesktopPairingRequired);

  // The same clock, in whole seconds, also stamps the record's "issued".
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::seconds(client.platform.now()));
  auto intent = desktop::openDesktop(envelope.body, envelope.signature, senderKey, now);
  if (!intent) return std::unexpected(intent.error());

  // The signature covers the intent but not the frame around it, so whatever the frame repeats
  // must agree with the intent. The target check keeps a command signed for another device from
  // running here.
  if (intent->network != network || intent->sender != sender ||
      intent->target != client.session().deviceId ||
      intent->id != service::textOf(frame, "command_id") ||
      desktop::desktopText(*intent) != service::textOf(frame, "text") ||
      !textIs(frame, "project_id", kProjectId) || !textIs(frame, "action", "run") ||
      isTrue(frame, "full_access"))
    return json::rejected(message::kDesktopContextMismatch);

  if (!client.desktopAllowed(std::string(desktop::desktopCategory(*intent))))
    return json::rejected(message::kDesktopPermissionDenied);
  return intent;
}

Result<json::Value> runDesktop(Node& node, const json::Value& frame) {
  // Held to the end, so no other holder of this lock can act between the admission, the journal
  // and the effect.
  ActionLock lock(node);
  auto intent = admitDesktop(node.Client, frame);
  if (!intent) return std::unexpected(intent.error());
  if (!node.host.offers(Host::Operation::kJournal) || !node.host.offers(Host::Operation::kDesktop))
    return json::rejected(message::kDesktopUnavailable);

  // Taken from the first admission and still right after the second, since both read the same
  // frame.
  auto digestText = json::canonical(DigestInput{*intent, service::textOf(frame, "security")});
  if (!digestText) return std::unexpected(digestText.error());
  const std::string digest = protocol::hash(*digestText);
  const NodeJournal actions(node.host, kDesktopJournal);
  auto stored = actions->recall(intent->id, digest);
  if (!stored) return std::unexpected(stored.error());
  // A known command is answered before the refresh and the file checks. A stored "attempted" is
  // returned too, never run again.
  if (*stored) return std::move(**stored);

  const service::Session before = node.Client.session();
  if (!node.host.refreshAuthority()) return json::rejected(message::kDesktopAuthorityUnavailable);
  // The second admission would refuse a changed device as a context mismatch; checking first gives
  // the peer the more exact code.
  if (node.Client.session().deviceId != before.deviceId)
    return json::rejected(message::kSessionChanged);
  // The refresh may have withdrawn trust or the pairing, and time passed.
  intent = admitDesktop(node.Client, frame);
  if (!intent) return std::unexpected(intent.error());
  // Refusals here come before the journal, so they leave no "attempted" record that would look
  // uncertain later.
  if (isFileAction(intent->action)) {
    if (auto key = deviceKey(node.Client); !key) return std::unexpected(key.error());
    if (auto admitted = node.host.admitFile(intent->action, intent->value); !admitted)
      return std::unexpected(admitted.error());
  }

  return actions->perform(
      intent->id, attemptedRecord(*intent, before.deviceId, digest, node.Client.platform.now()),
      [&](json::Value record) { return perform(node, *intent, std::move(record)); });
}

// The category check rejects unknown actions and values up front. The last branches below rely on
// it: they take whatever remains without naming it.
Status executeDesktop(DesktopSystem& system, const std::string& action, const std::string& value) {
  if (desktop::desktopCategory(action, value).empty() || isFileAction(action))
    return fail(std::string(message::kUnsupportedDesktopAction));
  if (action == "audio.key") {
    // A further value admitted by desktopCategory needs its own line here, or it would press
    // play_pause.
    const std::uint8_t code = value == "mute"          ? 173
                              : value == "volume_down" ? 174
                              : value == "volume_up"   ? 175
                              : value == "next"        ? 176
                              : value == "previous"    ? 177
                                                       : 179;  // play_pause
    system.key(code, false);
    // Without the release the system would go on seeing the key as held down.
    system.key(code, true);
    return {};
  }
  if (action == "screen.lock") {
    if (!system.lockWorkStation()) return fail(std::string(message::kLockFailed));
    return {};
  }
  // For actions other than app.launch the value itself goes to the shell, such as a page's
  // address.
  std::string file = value;
  if (action == "app.launch") {
    const auto systemDir = system.systemDirectory();
    if (!systemDir) return fail(std::string(message::kSystemDirectoryUnavailable));
    // From C:/Windows/System32 this gives C:/Windows, where explorer.exe lies directly; the others
    // go back down into System32.
    const std::filesystem::path windows = systemDir->parent_path();
    std::filesystem::path program;
    if (value == "calculator")
      program = windows / "System32" / "calc.exe";
    else if (value == "notepad")
      program = windows / "System32" / "notepad.exe";
    else if (value == "paint")
      program = windows / "System32" / "mspaint.exe";
    else if (value == "explorer")
      program = windows / "explorer.exe";
    else if (const std::string programFiles = system.environment("ProgramFiles");
             !programFiles.empty())  // solitaire
      program = base::toPath(programFiles) / "Microsoft Games" / "Solitaire" / "Solitaire.exe";
    // An unset ProgramFiles leaves the path empty, which counts as not installed.
    if (program.empty() || !system.isRegularFile(program))
      return fail(std::string(message::kApplicationNotInstalled));
    file = base::fromPath(program);
  }
  if (!system.shellOpen(file)) return fail(std::string(message::kNativeOpenFailed));
  return {};
}

}  // namespace velkoran::relay
