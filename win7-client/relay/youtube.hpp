// YouTube commands from the owner's main device: admission, and the run
// through the action journal that opens the browser at most once per command.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/relay/node.hpp"
#include "win7-client/relay/youtube_address.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::relay {

namespace message {
inline constexpr std::string_view kYouTubeDenied = "local_youtube_permission_denied";
inline constexpr std::string_view kUpdateInProgress = "client_update_in_progress";
inline constexpr std::string_view kYouTubeUnavailable = "youtube_adapter_unavailable";
inline constexpr std::string_view kYouTubeJournalUnreadable = "youtube_journal_unreadable";
inline constexpr std::string_view kYouTubeAuthorityUnavailable = "youtube_authority_unavailable";
inline constexpr std::string_view kYouTubeJournalUnavailable = "youtube_journal_unavailable";
inline constexpr std::string_view kYouTubeOutcomeUnknown = "youtube_outcome_unknown_no_replay";
inline constexpr std::string_view kInvalidYouTubeURL = "invalid_youtube_url";
inline constexpr std::string_view kBrowserOpenFailed = "default_browser_open_failed";
}  // namespace message

// Asks the system to open an address with its default handler; the Windows
// one is shellOpen.
using Launcher = std::function<Status(const std::string& address)>;

// Opens a valid YouTube address with the launcher; any launcher failure is
// "default_browser_open_failed".
Status openYouTube(const std::string& address, const Launcher& launch);

// The first admission rule the command frame breaks, or success.
Status admitYouTube(const service::Client& client, const json::Value& frame);

// The digest that ties an action id to one request from one sender to one device.
Result<std::string> youtubeDigest(const std::string& deviceId, const YouTubeRequest& request,
                                  const std::string& senderId);

// Admits, parses and runs one command under the node's action lock; the
// record it returns is the journal's (a stored one for a repeated command).
Result<json::Value> runYouTube(Node& node, const json::Value& frame);

}  // namespace velkoran::relay
