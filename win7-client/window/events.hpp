// The result of background work, carried to the window thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/core/error.hpp"
#include "win7-client/update/release.hpp"

namespace velkoran {

// What a local file command gave back, and where it ran.
struct FileResult {
  std::string action;
  nlohmann::json result;  // null when the command failed
  std::string resource;
  std::string path;
};

struct UiEvent {
  std::string device;  // the session's device id when the work began; empty if untied
  std::string kind;
  nlohmann::json view = nlohmann::json::object();
  std::vector<nlohmann::json> chats;
  std::vector<nlohmann::json> directory;
  nlohmann::json network = nlohmann::json::object();
  std::optional<Error> err;
  std::optional<update::Release> release;
  std::string envelope;
  FileResult file;
};

inline constexpr std::size_t kUiEventCapacity = 32;

}  // namespace velkoran
