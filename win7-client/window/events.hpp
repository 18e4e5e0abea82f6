// The result of background work, carried to the window thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/identity/account_view.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::window {

// What a local file command gave back, and where it ran.
struct FileResult {
  std::string action;
  json::Value result;  // null when the command failed
  std::string resource;
  std::string path;
};

struct UiEvent {
  std::string device;  // the session's device id when the work began; empty if untied
  std::string kind;
  identity::AccountView account;
  json::Value view = json::Value::object();
  std::vector<json::Value> chats;
  std::vector<json::Value> directory;
  json::Value network = json::Value::object();
  std::optional<Error> err;
  std::optional<release::Release> release;
  std::string envelope;
  FileResult file;
};

inline constexpr std::size_t kUiEventCapacity = 32;

}  // namespace velkoran::window
