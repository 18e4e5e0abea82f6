// What the window shows beyond the transcript: the status line, titles, the
// account and pairing texts, and which controls may be used, from the view
// state and what is running.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win7-client/identity/account_view.hpp"
#include "win7-client/service/identity_state.hpp"
#include "win7-client/window/layout.hpp"

namespace velkoran::window {

namespace message {
inline constexpr std::string_view kAgentUnavailable =
    "AI основного устройства недоступен. История сохранена.";
inline constexpr std::string_view kAgentConnected = "Общий агент подключён";
inline constexpr std::string_view kAgentBusy = "Общий агент выполняет задачу";
inline constexpr std::string_view kDefaultTitle = "Ваш общий разговор";
inline constexpr std::string_view kPaired =
    "Основное устройство привязано. При обычном входе повторная привязка не требуется.";
inline constexpr std::string_view kWaitingForOwner =
    "Ждём основное устройство. Подключение завершится автоматически.";
inline constexpr std::string_view kNotPaired =
    "Подключение управления ещё не завершено. Вставьте ссылку из «Показать код подключения → "
    "Скопировать ссылку» основного устройства.";
inline constexpr std::string_view kSignedOutAccount =
    "Вход в VELKORAN не выполнен. Введите логин и пароль.";
}  // namespace message

// The status line for an account view: the agent's state, version and build.
std::string statusLine(const identity::AccountView& view);

// The conversation title: the view's thread title, or the default.
std::string conversationTitle(const std::optional<identity::AccountView>& view);

// The agent takes tasks: online, connected and not busy.
bool agentReady(const std::optional<identity::AccountView>& view);

// The pairing state; the caller holds the identity lock.
std::string pairingText(const service::IdentityState& identity);

// The account text with every view, and the one right after a sign-in.
std::string viewAccountText(std::string_view userName, std::string_view deviceId);
std::string signedInAccountText(std::string_view userName, std::string_view deviceId);

// Who is signed in and what runs: what decides whether a control may be used.
struct Activity {
  bool signedIn = false;
  bool updating = false;
  bool accountBusy = false;
  bool sending = false;
  bool uncertain = false;
  bool fileBusy = false;  // a local file command runs
  bool agentReady = false;
};

// The enable state of every control that depends on the activity.
std::vector<std::pair<Control, bool>> enableStates(const Activity& a);

}  // namespace velkoran::window
