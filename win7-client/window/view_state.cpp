/*
 * Keeps the typed draft and the shown view in step as account views arrive, and computes texts,
 * chat positions and numbers for display. adopt compares the conversation ids of the held and the
 * incoming view; when they differ it stores the draft under the old id and loads the one under the
 * new. draftsToSave writes the current draft into the same table first, since adopt does so only
 * on a switch. A view without a textual id uses the key "". The remaining functions only read
 * their arguments.
 */
#include "win7-client/window/view_state.hpp"

#include <climits>
#include <cmath>

#include "win7-client/service/client.hpp"

namespace velkoran::window {
namespace {

using service::textOf;

// The pointer leads into the view itself, so use it only while that view is alive and unchanged.
const json::Value* valueIn(const std::optional<json::Value>& view, std::string_view key) {
  if (!view || !view->is_object()) return nullptr;
  const auto it = view->find(key);
  return it == view->end() ? nullptr : &*it;
}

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

std::string textIn(const std::optional<json::Value>& view, std::string_view key) {
  return view ? service::textOf(*view, key) : std::string();
}

std::string transcript(const std::optional<json::Value>& view) {
  const json::Value* messages = valueIn(view, "messages");
  if (!messages || !messages->is_array()) return {};
  std::string out;
  for (const auto& m : *messages) {
    if (!m.is_object()) continue;
    const std::string role = textOf(m, "role");
    if (role != "user" && role != "assistant") continue;
    out += role == "user" ? "Вы" : "Агент";
    out += ":\r\n";
    out += crlf(textOf(m, "text"));
    out += "\r\n\r\n";
  }
  return out;
}

void adopt(ViewState& state, json::Value view) {
  // Both ids are copies, so they stay valid when the view is moved into the state below.
  const std::string before = textIn(state.current, "conversation_id");
  const std::string after = textOf(view, "conversation_id");
  if (before != after && (state.sending || state.uncertain)) {
    state.notice = message::kConversationChanged;
    return;
  }
  if (!state.drafts) state.drafts.emplace();
  if (before != after) {
    (*state.drafts)[before] = state.draft;
    // find, unlike operator[], adds no empty entry for a conversation without a saved draft.
    const auto saved = state.drafts->find(after);
    state.draft = saved == state.drafts->end() ? std::string() : saved->second;
  }
  state.current = std::move(view);
  state.notice.clear();
}

SavedDrafts draftsToSave(ViewState& state, std::string device) {
  if (!state.drafts) state.drafts.emplace();
  (*state.drafts)[textIn(state.current, "conversation_id")] = state.draft;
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

int chatIndex(const std::vector<json::Value>& chats, const std::optional<json::Value>& view) {
  const std::string id = textIn(view, "conversation_id");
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

long long integerPart(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // Unsigned is tested first because is_number_integer() is true for unsigned values too, and one
  // above LLONG_MAX does not fit the result.
  if (it->is_number_unsigned())
    return it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)
               ? 0
               : static_cast<long long>(it->get<unsigned long long>());
  if (it->is_number_integer()) return it->get<long long>();
  const double d = it->get<double>();
  // Beyond the range of an integer there is no integer part to take.
  if (!std::isfinite(d) || d < -0x1p63 || d >= 0x1p63) return 0;
  return static_cast<long long>(std::trunc(d));
}

}  // namespace velkoran::window
