// Desktop commands: intents signed by the owner's main device, admitted only
// for the paired sender, this device and a category the local user allowed,
// run once through the action journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "security/core/desktop.hpp"
#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/relay/node.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::relay {

namespace message {
inline constexpr std::string_view kDesktopSignatureRequired = "desktop_signature_required";
inline constexpr std::string_view kDesktopPairingRequired = "desktop_owner_pairing_required";
inline constexpr std::string_view kDesktopContextMismatch = "desktop_context_mismatch";
inline constexpr std::string_view kDesktopPermissionDenied = "desktop_local_permission_denied";
inline constexpr std::string_view kDesktopUnavailable = "desktop_adapter_unavailable";
inline constexpr std::string_view kDesktopJournalUnreadable = "desktop_journal_unreadable";
inline constexpr std::string_view kDesktopAuthorityUnavailable = "desktop_authority_unavailable";
inline constexpr std::string_view kReceiptSignerUnavailable = "file_receipt_signer_unavailable";
inline constexpr std::string_view kDesktopJournalUnavailable = "desktop_journal_unavailable";
inline constexpr std::string_view kFileAdapterUnavailable = "file_adapter_unavailable";
inline constexpr std::string_view kDesktopOutcomeUnknown = "desktop_outcome_unknown_no_replay";
inline constexpr std::string_view kNativeActionFailed = "native_action_failed";
inline constexpr std::string_view kUnsupportedDesktopAction = "unsupported_desktop_action";
inline constexpr std::string_view kLockFailed = "lock_failed";
inline constexpr std::string_view kSystemDirectoryUnavailable = "system_directory_unavailable";
inline constexpr std::string_view kApplicationNotInstalled = "application_not_installed";
inline constexpr std::string_view kNativeOpenFailed = "native_open_failed";
}  // namespace message

// The frame's signed intent, checked against the paired sender's device key,
// the frame, this device and the local permission. The first failing check
// names the refusal.
Result<desktop::DesktopIntent> admitDesktop(service::Client& client, const json::Value& frame);

// Admits and runs one desktop command at most once: a repeated command gets
// the stored record, a file action's record comes back as a signed receipt.
Result<json::Value> runDesktop(Node& node, const json::Value& frame);

// What performing a desktop action needs from the system: Windows's in
// desktop_windows.hpp, a fake in tests.
class DesktopSystem {
 public:
  virtual ~DesktopSystem() = default;

  virtual void key(std::uint8_t virtualKey, bool up) = 0;
  virtual bool lockWorkStation() = 0;
  virtual std::optional<std::filesystem::path> systemDirectory() = 0;
  virtual std::string environment(const std::string& name) = 0;  // empty when unset
  virtual bool isRegularFile(const std::filesystem::path& path) = 0;
  virtual bool shellOpen(const std::string& file) = 0;  // true when the shell took it
};

// Performs one admitted desktop action (never a file action).
Status executeDesktop(DesktopSystem& system, const std::string& action, const std::string& value);

}  // namespace velkoran::relay
