#include "win7-client/window/view_state.hpp"

#include "win7-client/service/client.hpp"

namespace velkoran::window {
namespace {

using service::textOf;

// Every line end becomes CR LF, whether it came as CR LF or as a lone LF.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR directly before LF is skipped here and written again with the LF: "a\r\nb" comes out
    // unchanged, and "a\rb" keeps its lone CR.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

std::string conversationOf(const std::optional<identity::AccountView>& view) {
  return view ? view->conversationId : std::string();
}

std::string transcript(const std::optional<identity::AccountView>& view) {
  if (!view) return {};
  std::string out;
  for (const identity::ViewMessage& m : view->messages) {
    if (m.role != "user" && m.role != "assistant") continue;
    out += m.role == "user" ? "Вы" : "Агент";
    out += ":\r\n";
    out += crlf(m.text);
    out += "\r\n\r\n";
  }
  return out;
}

void adopt(ViewState& state, identity::AccountView view) {
  const std::string before = conversationOf(state.current);
  const std::string after = view.conversationId;
  if (before != after && (state.sending || state.uncertain)) {
    state.notice = message::kConversationChanged;
    return;
  }
  if (!state.drafts) state.drafts.emplace();
  if (before != after) {
    (*state.drafts)[before] = state.draft;
    const auto saved = state.drafts->find(after);
    state.draft = saved == state.drafts->end() ? std::string() : saved->second;
  }
  state.current = std::move(view);
  state.notice.clear();
}

SavedDrafts draftsToSave(ViewState& state, std::string device) {
  if (!state.drafts) state.drafts.emplace();
  (*state.drafts)[conversationOf(state.current)] = state.draft;
  return SavedDrafts{std::move(device), *state.drafts};
}

bool sameChatList(const std::vector<json::Value>& a, const std::vector<json::Value>& b) {
  // Equal sizes also make b[i] valid throughout the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (textOf(a[i], "id") != textOf(b[i], "id") || textOf(a[i], "title") != textOf(b[i], "title"))
      return false;
  return true;
}

int chatIndex(const std::vector<json::Value>& chats,
              const std::optional<identity::AccountView>& view) {
  const std::string id = conversationOf(view);
  for (std::size_t i = 0; i < chats.size(); ++i)
    if (textOf(chats[i], "id") == id) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> chatTitles(const std::vector<json::Value>& chats) {
  std::vector<std::string> titles;
  titles.reserve(chats.size());
  for (const auto& c : chats) titles.push_back(textOf(c, "title"));
  return titles;
}

}  // namespace velkoran::window
