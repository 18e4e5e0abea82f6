#include "win7-client/window/commands_windows.hpp"

#include <variant>

#include "win7-client/base/ui_windows.hpp"
#include "win7-client/window/command_rules.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;

// The tab is stored first because layoutWindow reads activeTab to decide what to place and show.
void selectTab(HWND window, int tab) {
  process().activeTab = tab;
  if (tab == kNetwork) loadDirectory();
  if (tab == kFiles) refreshFileRoots();
  layoutWindow(window);
}

}  // namespace

void onCommand(HWND window, WPARAM wParam) {
  Process& p = process();
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  if (is(id, C::kTaskInput) && code == EN_CHANGE) {
    p.view.draft = text(control(C::kTaskInput));
    return;
  }
  if (is(id, C::kConversationPicker) && code == CBN_SELCHANGE) {
    p.choosingConversation = true;
    return;
  }
  if (filesNotification(id, code)) return;
  // Other notifications are not commands.
  if (!isPress(id, code)) return;
  if (const int tab = tabOfButton(id); tab >= 0) {
    selectTab(window, tab);
    return;
  }
  // The handlers are joined by || so that the first one returning true ends the search.
  chatCommand(id) || accountCommand(id) || networkCommand(id) || accessCommand(id) ||
      filesCommand(id) || updatesCommand(id);
}

void onEvent(const UiEvent& event) {
  std::visit([](const auto& e) { onEvent(e); }, event.event);
}

void onEvent(const RefreshFailed& event) {
  setStatus(event.err.text);
  EnableWindow(control(C::kSend), FALSE);
}

void requestClose(HWND window) {
  Process& p = process();
  // Never waits: a running action keeps the window until it ends.
  std::unique_lock guard(p.actionGuard, std::try_to_lock);
  if (p.files.busy || !guard.owns_lock()) {
    base::box(message::kWaitForAction);
    return;
  }
  // Pausing comes before the unlock, which leaves no gap for an action waiting on the guard.
  p.client->pauseActions(true);
  guard.unlock();
  (void)saveDrafts();  // closing goes on: the window cannot stay for a draft
  DestroyWindow(window);
}

}  // namespace velkoran::window
