// The account view: the shared conversation as the service describes it,
// read once where the refresh receives it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "security/core/json_text.hpp"
#include "security/core/record.hpp"

namespace velkoran::identity {

struct ViewMessage {
  std::string role;
  std::string text;
  static constexpr auto fields() {
    return json::fields(json::field("role", &ViewMessage::role),
                        json::field("text", &ViewMessage::text));
  }
  bool operator==(const ViewMessage&) const = default;
};

struct AccountView {
  std::string conversationId;
  std::string hostId;  // the main device coordinating the conversation
  std::string threadTitle;
  bool online = false;
  bool codexConnected = false;
  bool busy = false;
  long long selectionRevision = 0;
  std::vector<ViewMessage> messages;
  static constexpr auto fields() {
    return json::fields(json::field("conversation_id", &AccountView::conversationId),
                        json::field("host_id", &AccountView::hostId),
                        json::field("thread_title", &AccountView::threadTitle),
                        json::field("online", &AccountView::online),
                        json::field("codex_connected", &AccountView::codexConnected),
                        json::field("busy", &AccountView::busy),
                        json::field("selection_revision", &AccountView::selectionRevision),
                        json::field("messages", &AccountView::messages));
  }
  bool operator==(const AccountView&) const = default;
};

// Field by field, never failing: a field that is missing or of another type
// reads as empty, false or 0, a message that is not an object is left out,
// unknown fields are ignored, and so is everything when `view` is no object.
AccountView readAccountView(const json::Value& view);

// The integer part of a number under `key`, 0 when it is not a number.
long long integerPart(const json::Value& object, std::string_view key);

}  // namespace velkoran::identity
