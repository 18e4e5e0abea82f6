// Status reports: the one remote command that needs no signature, admitted by
// the local permission and the account's coordinator alone.
#pragma once

#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/relay/node.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::relay {

namespace message {
inline constexpr std::string_view kStatusDenied = "local_status_permission_denied";
inline constexpr std::string_view kUnsupportedAction = "unsupported_action";
inline constexpr std::string_view kInvalidCommand = "invalid_command";
inline constexpr std::string_view kStatusOnly = "status_only";
inline constexpr std::string_view kStatusJournalUnavailable = "status_journal_unavailable";
}  // namespace message

// The first rule a command frame breaks, or success.
Status admitStatus(const service::Client& client, const json::Value& frame);

// Where a report's facts come from: this PC's in status_windows.hpp, fixed
// ones in tests. Each degrades to an empty value on its own.
class StatusSources {
 public:
  virtual ~StatusSources() = default;

  virtual std::string hostName() const = 0;
  virtual std::string osVersion() const = 0;  // "major.minor.build"
  virtual bool installedCopy() const = 0;
  virtual json::Value updateDiagnostic() const = 0;  // the sealed record, or an empty table
  virtual json::Value fileSelfCheck() const = 0;     // the sealed record, or an empty table
};

inline constexpr std::size_t kDiagnosticTextLimit = 100;

// The diagnostic report; `client` may be absent.
json::Value statusInfo(const service::Client* client, const StatusSources& sources);

// The report for an admitted command, built once per device and command id
// for the life of the node; fails only when its persistence hook fails.
Result<json::Value> statusReport(Node& node, const std::string& deviceId,
                                 const std::string& commandId);

}  // namespace velkoran::relay
