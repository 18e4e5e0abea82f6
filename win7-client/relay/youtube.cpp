/*
 * Runs a remote YouTube command from admission to a journaled outcome. The frame is admitted and
 * parsed, its digest is looked up in the journal, and only a command without an entry goes on to
 * refresh the authority, pass admission again and reach the browser. The action lock spans the
 * whole run, so lookup and execution cannot interleave with another holder of that lock.
 */
#include "win7-client/relay/youtube.hpp"

#include "security/core/protocol.hpp"
#include "win7-client/relay/frames.hpp"
#include "win7-client/relay/status.hpp"

namespace velkoran::relay {
namespace {

// In order: the entry cannot be read, the first record cannot be written, the outcome cannot be
// written after the browser was asked.
constexpr storage::JournalCodes kYouTubeJournal{message::kYouTubeJournalUnreadable,
                                       message::kYouTubeJournalUnavailable,
                                       message::kYouTubeOutcomeUnknown};

// Names and order of these fields are part of the digest. Changing either would make a repeated
// command mismatch the entry already in the journal.
struct DigestInput {
  std::string device;
  YouTubeRequest request;
  std::string sender;
  static constexpr auto fields() {
    return json::fields(json::field("device", &DigestInput::device),
                        json::field("request", &DigestInput::request),
                        json::field("sender", &DigestInput::sender));
  }
};

// Admission and parsing as one step: both run again before the first execution.
Result<YouTubeTarget> admitAndParse(Node& node, const json::Value& frame) {
  if (auto ok = admitYouTube(node.Client, frame); !ok) return std::unexpected(ok.error());
  return parseYouTube(service::textOf(frame, "text"), node.Client.platform.now());
}

json::Value attemptedRecord(const std::string& actionId, const std::string& deviceId,
                            const std::string& address, const std::string& digest) {
  return {{"schema", 1},
          {"action_id", actionId},
          {"device_id", deviceId},
          {"app_version", kAppVersion},
          {"ai_started", false},
          {"action", kYouTubeAction},
          {"url", address},
          {"request_sha256", digest},
          {"state", "attempted"},
          {"open_requested", false},
          {"playback_verified", false}};
}

}  // namespace

Status openYouTube(const std::string& address, const Launcher& launch) {
  if (!validYouTubeURL(address)) return json::rejected(message::kInvalidYouTubeURL);
  if (!launch(address)) return json::rejected(message::kBrowserOpenFailed);
  return {};
}

Status admitYouTube(const service::Client& client, const json::Value& frame) {
  if (!frame.is_object()) return json::rejected(message::kYouTubeDenied);
  const service::YouTubeAuthority authority = client.youtubeAuthority();
  if (!authority.allowYouTube || !authority.trusted || authority.coordinator.empty() ||
      !textIs(frame, "sender_id", authority.coordinator))
    return json::rejected(message::kYouTubeDenied);
  // Checked after the denial, so a sender without permission does not learn that an update is
  // running.
  if (authority.actionsPaused) return json::rejected(message::kUpdateInProgress);
  if (!textIs(frame, "project_id", kProjectId) || !textIs(frame, "action", "run") ||
      isTrue(frame, "full_access") ||
      !protocol::isIdentifier(service::textOf(frame, "command_id")) || jobIdOf(frame).empty())
    return json::rejected(message::kUnsupportedAction);
  return {};
}

Result<std::string> youtubeDigest(const std::string& deviceId, const YouTubeRequest& request,
                                  const std::string& senderId) {
  auto text = json::canonical(DigestInput{deviceId, request, senderId});
  if (!text) return std::unexpected(text.error());
  return protocol::hash(*text);
}

Result<json::Value> runYouTube(Node& node, const json::Value& frame) {
  ActionLock lock(node);
  auto target = admitAndParse(node, frame);
  if (!target) return std::unexpected(target.error());
  // Kept for comparison after the refresh; its device id also goes into the digest and the record.
  const service::Session before = node.Client.session();
  const std::string actionId = service::textOf(frame, "command_id");
  auto digest = youtubeDigest(before.deviceId, target->request, service::textOf(frame, "sender_id"));
  if (!digest) return std::unexpected(digest.error());
  // Both operations are required before the journal is touched, so a host without a browser leaves
  // no attempted entry behind.
  if (!node.host.offers(Host::Operation::kJournal) || !node.host.offers(Host::Operation::kYouTube))
    return json::rejected(message::kYouTubeUnavailable);

  const NodeJournal actions(node.host, kYouTubeJournal);
  auto stored = actions->recall(actionId, *digest);
  if (!stored) return std::unexpected(stored.error());
  // A stored record is the answer in any state, even attempted: the browser may already have been
  // asked, so the command is not run again. A repeat still had to pass admission and its expiry
  // time above.
  if (*stored) return std::move(**stored);

  if (!node.host.refreshAuthority()) return json::rejected(message::kYouTubeAuthorityUnavailable);
  if (node.Client.session() != before) return json::rejected(message::kSessionChanged);
  // The refresh may have withdrawn trust or moved the coordinator, and time passed.
  target = admitAndParse(node, frame);
  if (!target) return std::unexpected(target.error());

  const std::string address = target->address;
  return actions->perform(actionId, attemptedRecord(actionId, before.deviceId, address, *digest),
                          [&](json::Value record) -> Result<json::Value> {
                            // Runs after the attempted record is saved. A refusal by the browser
                            // is an outcome to journal, not an error of the run.
                            if (node.host.openYouTube(address)) {
                              record["state"] = "completed";
                              record["open_requested"] = true;
                            } else {
                              record["state"] = "failed";
                              record["code"] = message::kBrowserOpenFailed;
                            }
                            return record;
                          });
}

}  // namespace velkoran::relay
