// Process-wide state of the interactive client, owned by the entry and read by
// the window procedure on the window thread.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "win7-client/channel.hpp"
#include "win7-client/core.hpp"
#include "win7-client/events.hpp"

namespace velkoran::win {

// What start-up read from the active store; the service client takes it over.
struct LoadedAccount {
  nlohmann::json identity;                // null until the device has an identity
  core::Session session;                  // empty when signed out
  std::optional<nlohmann::json> pending;  // the unconfirmed submission record, if any
};

struct Process {
  std::filesystem::path profileDir;
  std::filesystem::path accountRoot;
  StopSignal stopSignal;
  std::unique_ptr<BoundedQueue<UiEvent>> uiEvents;
  std::mutex actionGuard;
  LoadedAccount account;
  int activeTab = 0;
  HWND mainWindow = nullptr;  // destroyed by the window procedure, not by us
};

// The interactive client's state; set by the entry before the window exists.
Process& process();

}  // namespace velkoran::win
