// The result of background work, carried to the window thread: one struct
// for each kind of result, so each has one handler and what it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/identity/account_view.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::window {

struct ViewArrived {
  identity::AccountView view;
};

struct RefreshFailed {
  Error err;
};

struct ChatsArrived {
  std::vector<json::Value> chats;
};

struct OwnerConnected {
  std::optional<Error> err;
};

struct UpdateChecked {
  std::optional<release::Release> release;
  std::string envelope;
  std::optional<Error> err;
};

struct UpdateProgress {
  std::string percent;
};

struct UpdatePrepared {
  std::optional<Error> err;
};

struct InstalledOnPc {
  std::optional<Error> err;
};

struct DeviceActionDone {
  std::optional<Error> err;
};

struct DirectoryArrived {
  std::vector<json::Value> devices;
  json::Value network = json::Value::object();
  std::optional<Error> err;
};

struct TaskSent {
  std::optional<Error> err;
};

struct ConversationSelected {
  std::optional<Error> err;
};

struct SubmissionChecked {
  std::optional<std::string> digest;  // of the submission that was unconfirmed, if one was
  std::optional<Error> err;
};

struct SignedIn {
  std::optional<Error> err;
};

// After signing out or switching the account alike.
struct SignedOut {
  std::optional<Error> err;
};

struct DeliveriesChecked {
  std::optional<Error> err;
};

// What a local file command gave back, and where it ran.
struct FileResult {
  std::string action;
  json::Value result;  // null when the command failed
  std::string resource;
  std::string path;
  std::optional<Error> err;
};

// What one root's trash holds, summed up in the background; `toEmpty` when
// the person asked to empty it and waits for the question.
struct TrashSummed {
  std::string resource;
  std::int64_t entries = 0;
  std::int64_t size = 0;
  bool toEmpty = false;
  std::optional<Error> err;
};

using Event = std::variant<ViewArrived, RefreshFailed, ChatsArrived, OwnerConnected, UpdateChecked,
                           UpdateProgress, UpdatePrepared, InstalledOnPc, DeviceActionDone,
                           DirectoryArrived, TaskSent, ConversationSelected, SubmissionChecked,
                           SignedIn, SignedOut, DeliveriesChecked, FileResult, TrashSummed>;

struct UiEvent {
  std::string device;  // the session's device id when the work began; empty if untied
  Event event;
};

inline constexpr std::size_t kUiEventCapacity = 32;

}  // namespace velkoran::window
