// Desktop intents signed by the owner's main device, and the table of the
// actions they may carry with the permission category of each.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/record.hpp"

namespace velkoran::desktop {

inline constexpr std::int64_t kMaxIntentLifetime = 45;  // seconds
inline constexpr std::int64_t kMaxClockSkew = 5;        // seconds an intent may come from the future
inline constexpr std::size_t kMaxFileArguments = 8192;
inline constexpr std::size_t kMaxBrowserAddress = 2048;

struct DesktopIntent {
  std::int64_t version = 0;
  std::string kind;
  std::string network;
  std::string sender;
  std::string target;
  std::string id;
  std::string action;
  std::string value;
  std::int64_t issued = 0;
  std::int64_t expires = 0;

  static constexpr auto fields() {
    return json::fields(
        json::field("version", &DesktopIntent::version), json::field("kind", &DesktopIntent::kind),
        json::field("network", &DesktopIntent::network),
        json::field("sender", &DesktopIntent::sender),
        json::field("target", &DesktopIntent::target), json::field("id", &DesktopIntent::id),
        json::field("action", &DesktopIntent::action), json::field("value", &DesktopIntent::value),
        json::field("issued", &DesktopIntent::issued),
        json::field("expires", &DesktopIntent::expires));
  }

  // Form, identifiers, lifetime against now, and a category for the action
  // and value. Refusal: "desktop_request_denied".
  Status validate(std::chrono::system_clock::time_point now) const;
};

enum class ValueRule {
  kOneOf,           // exactly one of `values`
  kEmpty,           // no value at all
  kBrowserAddress,  // an https address (see BrowserAddressAllowed)
  kFileArguments,   // at most kMaxFileArguments bytes
};

struct DesktopAction {
  std::string_view action;
  std::string_view category;
  ValueRule rule;
  std::span<const std::string_view> values;  // for kOneOf
};

// Every action that the desktop executor and the file engine accept; there
// is no other list.
std::span<const DesktopAction> desktopActions();

// The permission category of the action with this value, empty when refused.
std::string_view desktopCategory(std::string_view action, std::string_view value);
inline std::string_view desktopCategory(const DesktopIntent& intent) {
  return desktopCategory(intent.action, intent.value);
}

// An address a browser may be sent to: it parses, its scheme is https in any
// letter case, its host (without port) is not empty, it has no user
// information, it is at most 2,048 bytes and holds no control character.
bool browserAddressAllowed(std::string_view address);

// The signed intent, verified under the main device's public key (base64),
// strictly decoded and validated. Refusals: Decode's, "bad_signature",
// Strict's, "desktop_request_denied".
Result<DesktopIntent> openDesktop(std::string_view body, std::string_view signature,
                                  std::string_view publicKey,
                                  std::chrono::system_clock::time_point now);

// The intent's canonical JSON text.
std::string desktopText(const DesktopIntent& intent);

}  // namespace velkoran::desktop
