// What the window shows of the account: the adopted account view, the drafts
// per conversation and the flags of a submission in flight. Kept on the
// window thread; the texts shown are computed here, without a window.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/json_text.hpp"
#include "security/core/record.hpp"
#include "win7-client/identity/account_view.hpp"

namespace velkoran::window {

namespace message {
inline constexpr std::string_view kConversationChanged =
    "Общий чат изменён. Завершаем отправку в исходный разговор.";
}  // namespace message

struct ViewState {
  std::optional<identity::AccountView> current;  // the last account view adopted
  std::string draft;                      // the task input of the current conversation
  std::optional<std::map<std::string, std::string>> drafts;  // conversation id → draft
  bool sending = false;
  bool uncertain = false;
  std::string notice;  // when not empty, replaces the status line on every render
};

// The drafts record, bound to the device id of the session that wrote it.
struct SavedDrafts {
  std::string device;
  std::map<std::string, std::string> drafts;
  static constexpr auto fields() {
    return json::fields(json::field("device", &SavedDrafts::device),
                        json::field("drafts", &SavedDrafts::drafts));
  }
};

// The adopted view's conversation id; empty when there is none.
std::string conversationOf(const std::optional<identity::AccountView>& view);

// The transcript box's text: "user" and "assistant" messages, CR LF line ends.
std::string transcript(const std::optional<identity::AccountView>& view);

// Takes a new account view, swapping drafts when the conversation changed; a
// change while a submission is unsettled is refused with a notice instead,
// so the window keeps showing the conversation the submission went to.
void adopt(ViewState& state, identity::AccountView view);

// Stores the draft under the current conversation; what saveDrafts writes.
SavedDrafts draftsToSave(ViewState& state, std::string device);

// Same ids and titles at every position.
bool sameChatList(const std::vector<json::Value>& a, const std::vector<json::Value>& b);

// The position in `chats` of the current conversation, or -1.
int chatIndex(const std::vector<json::Value>& chats,
              const std::optional<identity::AccountView>& view);

// The titles to fill the picker with, in list order.
std::vector<std::string> chatTitles(const std::vector<json::Value>& chats);

}  // namespace velkoran::window
