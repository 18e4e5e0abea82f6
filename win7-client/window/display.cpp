#include "win7-client/window/display.hpp"

#include <cstdio>

#include "build_settings.hpp"

namespace velkoran::window {

std::string statusLine(const identity::AccountView& view) {
  std::string line(message::kAgentUnavailable);
  if (view.online && view.codexConnected) line = message::kAgentConnected;
  if (view.busy) line = message::kAgentBusy;
  char build[32];
  std::snprintf(build, sizeof build, " / сборка%d", settings::kBuild);
  return line + " · v" + std::string(settings::kVersion) + build;
}

std::string conversationTitle(const std::optional<identity::AccountView>& view) {
  return !view || view->threadTitle.empty() ? std::string(message::kDefaultTitle)
                                            : view->threadTitle;
}

bool agentReady(const std::optional<identity::AccountView>& view) {
  return view && view->online && view->codexConnected && !view->busy;
}

std::string pairingText(const service::IdentityState& identity) {
  // An existing grant wins over a pairing still in progress. Without grants, even an empty pairing
  // object means waiting.
  if (!identity.grants.empty()) return std::string(message::kPaired);
  if (identity.pairing.is_object()) return std::string(message::kWaitingForOwner);
  return std::string(message::kNotPaired);
}

std::string viewAccountText(std::string_view userName, std::string_view deviceId) {
  return "Аккаунт: " + std::string(userName) + "\r\nЭтот компьютер: Windows7 · клиент " +
         std::string(settings::kVersion) + "\r\nID устройства: " + std::string(deviceId);
}

std::string signedInAccountText(std::string_view userName, std::string_view deviceId) {
  return "Аккаунт: " + std::string(userName) + "\r\nID устройства: " + std::string(deviceId);
}

std::vector<std::pair<Control, bool>> enableStates(const Activity& a) {
  using C = Control;
  const bool idle = !a.updating && !a.accountBusy && !a.sending && !a.fileBusy;
  const bool accountFree = !a.updating && !a.accountBusy;
  std::vector<std::pair<C, bool>> states;
  for (C c : {C::kInstall, C::kFullAI}) states.emplace_back(c, accountFree);
  for (C c : {C::kSignIn, C::kLogin, C::kPassword}) states.emplace_back(c, !a.signedIn && idle);
  for (C c : {C::kDeliveries, C::kSignOut, C::kSwitchAccount})
    states.emplace_back(c, a.signedIn && idle);
  for (C c : {C::kAddFolder, C::kOpen, C::kUp, C::kFileActions, C::kRootSelector, C::kPathBox,
              C::kItems, C::kNameBox, C::kNextPage, C::kPreviousPage, C::kReadOnlyRoot})
    states.emplace_back(c, a.signedIn && !a.fileBusy && accountFree);
  for (C c : {C::kDiagnostics, C::kYouTube, C::kGrantApps, C::kGrantBrowser, C::kGrantAudio,
              C::kGrantLock, C::kGrantFilesRead, C::kGrantFilesWrite})
    states.emplace_back(c, a.signedIn && accountFree);
  states.emplace_back(C::kCheckSubmission, !a.sending);
  states.emplace_back(C::kSend, a.agentReady && !a.sending && !a.uncertain && !a.updating);
  return states;
}

}  // namespace velkoran::window
