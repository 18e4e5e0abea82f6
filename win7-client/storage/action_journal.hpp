// The action journal: every action that changes something on this PC (remote
// YouTube and desktop commands, local file operations) is recorded under its
// action id before its effect is caused and again with the outcome, so that
// an action whose outcome is uncertain is never performed a second time.
// Its records on disk are one protected record per action id in the device's
// folder of an account store (action_journal_windows.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"

namespace velkoran::storage {

namespace message {
inline constexpr std::string_view kBadJournalName = "action journal name refused";
inline constexpr std::string_view kActionIdPayloadChanged = "action_id_payload_changed";
}  // namespace message

// Record I/O by action id. A missing record fails with ErrorKind::kNotFound.
using LoadActionRecord = std::function<Result<json::Value>(const std::string& actionId)>;
using SaveActionRecord =
    std::function<Status(const std::string& actionId, const json::Value& record)>;

// How one action kind names the journal's failures.
struct JournalCodes {
  std::string_view unreadable;      // a stored record cannot be read
  std::string_view unavailable;     // the "attempted" record cannot be written; nothing happened
  std::string_view outcomeUnknown;  // the outcome cannot be written; the record stays "attempted"
};

// Every record is a table holding "state" ("attempted", "completed" or
// "failed") and "request_sha256", the digest of the request that created it.
class ActionJournal {
 public:
  ActionJournal(const LoadActionRecord& load, const SaveActionRecord& save, JournalCodes codes)
      : load_(load), save_(save), codes_(codes) {}

  // The stored record of a known id when the digest matches, absent for an
  // id never seen; a known id with another digest is refused. A stored
  // record, whatever its state, means the action must not run again.
  Result<std::optional<json::Value>> recall(const std::string& actionId,
                                            const std::string& digest) const;

  // The effect gets the record as written in state "attempted" and returns
  // the record of its outcome. When it fails instead, its error is returned
  // and the record stays "attempted".
  using Effect = std::function<Result<json::Value>(json::Value attempted)>;
  Result<json::Value> perform(const std::string& actionId, json::Value record,
                              const Effect& effect) const;

 private:
  const LoadActionRecord& load_;  // not owned
  const SaveActionRecord& save_;  // not owned
  const JournalCodes codes_;
};

// The device's journal directory in the store.
std::filesystem::path journalDir(const std::filesystem::path& store, std::string_view deviceId);

// The record of one action. Device and action ids become file names, so
// anything but an identifier (1 to 100 of A-Z, a-z, 0-9, "_", "-") is refused.
Result<std::filesystem::path> actionRecordPath(const std::filesystem::path& store,
                                                std::string_view deviceId,
                                                std::string_view actionId);

// A missing record fails with ErrorKind::kNotFound; any other failure,
// including a record that is not a table, means it cannot be read.
Result<json::Value> loadAction(const std::filesystem::path& store, std::string_view deviceId,
                               std::string_view actionId);

// Written atomically as canonical text, creating the directories.
Status saveAction(const std::filesystem::path& store, std::string_view deviceId,
                  std::string_view actionId, const json::Value& record);

// Whether the device's journal may hold an action of unknown outcome: a
// record in any state but "completed" or "failed", a record that cannot be
// read, a subdirectory, a file of another kind, or a directory that cannot
// be listed. Updates and sign-out wait while this holds.
bool uncertainAction(const std::filesystem::path& store, std::string_view deviceId);

}  // namespace velkoran::storage
