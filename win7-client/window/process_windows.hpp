// Process-wide state of the interactive client, owned by the entry and read by
// the window procedure on the window thread.
#pragma once

#include <windows.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "security/core/json_text.hpp"
#include "win7-client/base/channel.hpp"
#include "win7-client/base/handles_windows.hpp"
#include "win7-client/service/client.hpp"
#include "win7-client/window/events.hpp"
#include "win7-client/window/file_browser.hpp"
#include "win7-client/window/layout.hpp"
#include "win7-client/window/view_state.hpp"

namespace velkoran::window {

struct Process {
  std::filesystem::path profileDir;
  std::filesystem::path accountRoot;  // under storeMu once background tasks run
  std::mutex storeMu;
  base::StopSignal stopSignal;
  std::unique_ptr<base::BoundedQueue<UiEvent>> uiEvents;
  std::mutex actionGuard;  // outermost lock: around every action and store change
  std::unique_ptr<service::Client> client;
  int activeTab = 0;
  HWND mainWindow = nullptr;  // destroyed by the window procedure, not by us
  // Children of mainWindow, indexed by Control; destroyed with it.
  std::array<HWND, kControlCount> controls{};
  // Outlive the controls that use them.
  base::UniqueGdiObject normalFont;
  base::UniqueGdiObject titleFont;
  bool exitAfterFirstPaint = false;  // start-up timing: close once the window has painted

  // What the window shows of the account; window thread only.
  ViewState view;
  std::vector<json::Value> conversations;  // the picker's list
  std::vector<json::Value> devices;        // the device list's directory
  std::string shownTranscript;
  bool choosingConversation = false;  // the picker holds the user's choice until it is selected
  bool accountBusy = false;           // a sign-in, sign-out or account switch runs
  FileBrowser files;                  // the Files tab's page and its busy mark
  std::optional<release::Release> lastRelease;  // of the last update check, with its envelope
  std::string lastEnvelope;
  bool updating = false;                 // an update is prepared, or the new window finishes one
  std::filesystem::path updateJobPath;   // the job the update timer follows; empty when none
};

// The interactive client's state; filled in by the entry before the window exists.
Process& process();

// The active store, for any thread.
inline std::filesystem::path activeStore(Process& p) {
  std::lock_guard lock(p.storeMu);
  return p.accountRoot;
}

}  // namespace velkoran::window
