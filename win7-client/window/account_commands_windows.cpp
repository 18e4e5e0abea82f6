// The Account tab: signing in (into the account's own store), signing out or
// switching the account through the delivery journal, and the check of
// suspended deliveries.
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/files/selfcheck_windows.hpp"
#include "win7-client/files/store_windows.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/action_journal.hpp"
#include "win7-client/tasks/deliveries.hpp"
#include "win7-client/tasks/deliveries_windows.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/command_rules.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/display.hpp"
#include "win7-client/window/permission_boxes.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"
#include "win7-client/window/saved_choices_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;
namespace msg = message;

// Only the boxes on screen change here; grants held by the client and saved permission records are
// not touched.
void clearPermissionBoxes() {
  for (const auto& b : permissionBoxes()) setChecked(b.box, false);
}

// The store of the account signing in became active: nothing of the
// previous account may stay on screen.
void adoptStore(const std::filesystem::path& store) {
  // Handed to selectAccountStore as its callback, so the switch of stores is carried out by this
  // code during the sign-in click.
  Process& p = process();
  {
    // The braces end the lock right after the path is assigned, so storeMu is not held while the
    // account view is cleared.
    std::lock_guard lock(p.storeMu);
    p.accountRoot = store;
  }
  forgetAccountView();
}

void signIn() {
  Process& p = process();
  if (p.accountBusy || !p.client->session().token.empty()) return;
  const std::string login = text(control(C::kLogin));
  const std::string password = text(control(C::kPassword));
  if (credentialsTooShort(login, password)) {
    base::box(msg::kEnterCredentials);
    return;
  }
  if (auto chosen =
          service::selectAccountStore(*p.client, p.actionGuard, p.profileDir, login, adoptStore);
      !chosen) {
    base::box(chosen.error().text);
    return;
  }
  p.accountBusy = true;
  clearPermissionBoxes();
  const std::string deviceName = signInDeviceName(base::hostName());
  EnableWindow(control(C::kSignIn), FALSE);
  setStatus(msg::kSigningIn);
  startEventTask<SignedIn>("", [&p, login, password, deviceName](SignedIn&) -> Status {
    // The chosen store may hold a session of its own: then it is only refreshed.
    if (!p.client->session().token.empty()) {
      if (auto view = identity::refresh(*p.client); !view) return std::unexpected(view.error());
      return {};
    }
    return identity::login(*p.client, login, password, deviceName);
  });
}

void signOut() {
  Process& p = process();
  if (p.accountBusy || p.view.sending || p.files.busy) return;
  if (MessageBoxW(p.mainWindow, base::w(msg::kSignOutQuestion).c_str(),
                  base::w(msg::kSignOutCaption).c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  if (!saveDrafts()) {
    base::box(msg::kDraftsNotSavedSignOut);
    return;
  }
  p.accountBusy = true;
  render();
  const HWND window = p.mainWindow;
  startTask([&p, window] {
    SignedOut event;
    // Held to the end, so no local action starts while the session ends.
    std::lock_guard guard(p.actionGuard);
    const auto done = guarded([&p]() -> Status {
      if (storage::uncertainAction(activeStore(p), p.client->session().deviceId))
        return fail(std::string(msg::kCheckPreviousAction));
      auto ended = tasks::suspendAndLogout(*p.client);
      files::forgetListings();
      return ended;
    });
    if (!done) event.err = done.error();
    sendEvent(window, UiEvent{"", std::move(event)});
  });
}

void checkDeliveries() {
  Process& p = process();
  startEventTask<DeliveriesChecked>(p.client->session().deviceId, [&p](DeliveriesChecked&) {
    return tasks::reconcileSuspendedDeliveries(*p.client,
                                               *tasks::storeDeliveryJournal(activeStore(p)));
  });
}

}  // namespace

void onEvent(const SignedIn& event) {
  Process& p = process();
  p.accountBusy = false;
  EnableWindow(control(C::kSignIn), TRUE);
  if (event.err) {
    setStatus(event.err->text);
    render();
    return;
  }
  set(control(C::kPassword), "");
  p.activeTab = kChat;
  layoutWindow(p.mainWindow);
  setChecked(C::kDiagnostics, false);
  setChecked(C::kYouTube, false);
  setChecked(C::kFullAI, true);
  const service::Session session = p.client->session();
  set(control(C::kAccountText), signedInAccountText(session.username, session.deviceId));
  restoreAccountPreferences(p);
  files::startFileSelfCheck(activeStore(p), session.deviceId);
  setStatus(msg::kSignedIn);
  render();
}

void onEvent(const SignedOut& event) {
  Process& p = process();
  p.accountBusy = false;
  if (event.err) {
    setStatus(event.err->text);
    base::box(event.err->text);
    render();
    return;
  }
  forgetAccountView();
  SendMessageW(control(C::kItems), LB_RESETCONTENT, 0, 0);
  SendMessageW(control(C::kRootSelector), CB_RESETCONTENT, 0, 0);
  for (C c :
       {C::kPathBox, C::kRootsLabel, C::kNetworkLine, C::kDeviceName, C::kPassword, C::kLogin})
    set(control(c), "");
  set(control(C::kAccountText), msg::kSignedOutAccount);
  setStatus(msg::kSignedOut);
  clearPermissionBoxes();
  p.activeTab = kAccount;
  layoutWindow(p.mainWindow);
  render();
}

void onEvent(const DeliveriesChecked& event) {
  base::box(event.err ? event.err->text : std::string(msg::kDeliveriesChecked));
}

bool accountCommand(int id) {
  if (is(id, C::kSignIn))
    signIn();
  else if (is(id, C::kSignOut))
    signOut();
  else if (is(id, C::kSwitchAccount))
    signOut();
  else if (is(id, C::kDeliveries))
    checkDeliveries();
  else
    return false;
  return true;
}

}  // namespace velkoran::window
