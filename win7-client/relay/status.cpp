/*
 * Decides whether a remote status command may be answered and builds the reports. Admission checks
 * local authority before the frame's other fields, so a frame from another sender gets the same
 * denial whatever else is wrong with it. A report is built under the node's mutex, saved through
 * the host, then kept in the node's results, where a repeated command finds it.
 */
#include "win7-client/relay/status.hpp"

#include "security/core/protocol.hpp"
#include "win7-client/relay/frames.hpp"

namespace velkoran::relay {
namespace {

// A diagnostic text as reported: at most its first bytes; the canonical
// writer turns a character cut in two into U+FFFD.
std::string diagnosticText(const json::Value& record, std::string_view key) {
  const std::string text = service::textOf(record, key);
  return text.substr(0, kDiagnosticTextLimit);
}

}  // namespace

Status admitStatus(const service::Client& client, const json::Value& frame) {
  if (!frame.is_object()) return fail(std::string(message::kStatusDenied));
  // One snapshot serves the checks below. An empty coordinator is refused on its own, since a
  // frame with an empty sender_id would otherwise match it.
  const service::StatusAuthority authority = client.statusAuthority();
  if (!authority.allowStatus || !authority.trusted || authority.coordinator.empty() ||
      !textIs(frame, "sender_id", authority.coordinator))
    return fail(std::string(message::kStatusDenied));
  if (!textIs(frame, "project_id", kProjectId) || !textIs(frame, "action", "run") ||
      isTrue(frame, "full_access"))
    return fail(std::string(message::kUnsupportedAction));
  if (!protocol::isIdentifier(service::textOf(frame, "command_id")) || jobIdOf(frame).empty())
    return fail(std::string(message::kInvalidCommand));
  const json::Value text = commandText(frame);
  // Exactly one key: {"action":"status","x":1} has two and is refused although its action matches.
  if (text.size() != 1 || !textIs(text, "action", "status"))
    return fail(std::string(message::kStatusOnly));
  return {};
}

json::Value statusInfo(const service::Client* client, const StatusSources& sources) {
  const json::Value diagnostic = sources.updateDiagnostic();
  json::Value selfCheck = sources.fileSelfCheck();
  if (!selfCheck.is_object()) selfCheck = json::Value::object();
  return {
      {"file_selfcheck", std::move(selfCheck)},
      {"update_diagnostic",
       {{"phase", diagnosticText(diagnostic, "phase")}, {"code", diagnosticText(diagnostic, "code")}}},
      {"installed_copy", sources.installedCopy()},
      {"youtube_open", client != nullptr && client->allowYouTube()},
      {"platform", "windows"},
      {"architecture", "amd64"},
      {"hostname", sources.hostName()},
      {"os_version", sources.osVersion()},
      {"status_only", true},
      {"ai_started", false},
  };
}

Result<json::Value> statusReport(Node& node, const std::string& deviceId,
                                 const std::string& commandId) {
  std::lock_guard lock(node.mu);
  const std::string key = deviceId + ":" + commandId;
  // A repeat is answered before the host is asked, so it neither rebuilds nor saves the report.
  if (const json::Value* kept = node.results.find(key)) return *kept;
  json::Value report = node.host.status();
  report["schema"] = 1;
  report["action_id"] = commandId;
  report["device_id"] = deviceId;
  report["ai_started"] = false;
  report["app_version"] = kAppVersion;
  // Saving comes before keeping: after a failed save nothing is kept, so a repeat builds and saves
  // anew.
  if (!node.host.saveResult(commandId, report))
    return fail(std::string(message::kStatusJournalUnavailable));
  node.results.keep(key, report);
  return report;
}

}  // namespace velkoran::relay
