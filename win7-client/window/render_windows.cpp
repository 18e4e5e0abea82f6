#include "win7-client/window/render_windows.hpp"

#include "win7-client/base/ui_windows.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/display.hpp"
#include "win7-client/window/process_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;

void selectChat(int index) {
  SendMessageW(control(C::kConversationPicker), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// Compares with the last text written, not with the box itself, so whoever empties the box must
// also clear p.shownTranscript.
void showTranscript(const std::string& transcript) {
  Process& p = process();
  // Rewriting an unchanged transcript would throw away the user's scroll position.
  if (transcript == p.shownTranscript) return;
  p.shownTranscript = transcript;
  const HWND box = control(C::kTranscript);
  set(box, transcript);
  SendMessageW(box, EM_SETSEL, static_cast<WPARAM>(-1), -1);
  SendMessageW(box, EM_SCROLLCARET, 0, 0);
}

}  // namespace

void setStatus(std::string_view text) {
  set(control(C::kStatus), text);
}

void render() {
  Process& p = process();
  // Refreshed first, because both the check button's visibility and the enable states below depend
  // on it.
  p.view.uncertain = p.client->pendingCopy().has_value();
  ShowWindow(control(C::kCheckSubmission),
             p.activeTab == kChat && p.view.uncertain ? SW_SHOW : SW_HIDE);

  // The user's pending choice is not overridden, and a current conversation missing from the list
  // leaves the selection as it is.
  if (!p.choosingConversation) {
    if (const int index = chatIndex(p.conversations, p.view.current); index >= 0) selectChat(index);
  }
  set(control(C::kConversationTitle), conversationTitle(p.view.current));
  {
    // The client's identity is read under its own mutex, held only for this block.
    std::lock_guard lock(p.client->identityMu);
    set(control(C::kPairingStatus), pairingText(p.client->identity()));
  }

  Activity activity;
  activity.signedIn = !p.client->session().token.empty();
  activity.accountBusy = p.accountBusy;
  activity.sending = p.view.sending;
  activity.uncertain = p.view.uncertain;
  activity.fileBusy = p.files.busy;
  activity.agentReady = agentReady(p.view.current);
  for (const auto& [c, enabled] : enableStates(activity))
    EnableWindow(control(c), enabled ? TRUE : FALSE);

  showTranscript(transcript(p.view.current));
  // Written only when different, since setting the text would move the caret while the user types.
  if (text(control(C::kTaskInput)) != p.view.draft) set(control(C::kTaskInput), p.view.draft);
  // Comes last, so a notice replaces the status line that onViewEvent has just set.
  if (!p.view.notice.empty()) setStatus(p.view.notice);
}

void onEvent(const ViewArrived& event) {
  Process& p = process();
  const service::Session session = p.client->session();
  set(control(C::kAccountText), viewAccountText(session.username, session.deviceId));
  p.view.draft = text(control(C::kTaskInput));
  p.view.uncertain = p.client->pendingCopy().has_value();
  adopt(p.view, event.view);
  setStatus(statusLine(event.view));
  render();
}

void onEvent(const ChatsArrived& event) {
  Process& p = process();
  // An unchanged list is left alone, so an open drop-down stays open.
  if (sameChatList(p.conversations, event.chats)) return;
  p.conversations = event.chats;
  const HWND picker = control(C::kConversationPicker);
  SendMessageW(picker, CB_RESETCONTENT, 0, 0);
  for (const std::string& title : chatTitles(p.conversations))
    SendMessageW(picker, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(base::w(title).c_str()));
  selectChat(chatIndex(p.conversations, p.view.current));
}

Status saveDrafts() {
  Process& p = process();
  const std::string device = p.client->session().deviceId;
  // Without a device there is nothing to file the drafts under; this counts as success, so callers
  // such as an update go on.
  if (device.empty()) return {};
  p.view.draft = text(control(C::kTaskInput));
  return storage::saveRecord(p.accountRoot / storage::kDrafts, draftsToSave(p.view, device));
}

void forgetAccountView() {
  Process& p = process();
  p.view = {};
  p.conversations.clear();
  p.devices.clear();
  // Must be cleared along with the box: otherwise showing the same transcript again would look
  // unchanged and the box would stay empty.
  p.shownTranscript.clear();
  SendMessageW(control(C::kConversationPicker), CB_RESETCONTENT, 0, 0);
  SendMessageW(control(C::kDeviceList), LB_RESETCONTENT, 0, 0);
  set(control(C::kTranscript), "");
  set(control(C::kTaskInput), "");
}

}  // namespace velkoran::window
