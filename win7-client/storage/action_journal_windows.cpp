/*
 * Stores each action as one sealed file at store/youtube-actions/device/action.dpapi and judges
 * whether a device's journal holds anything unsettled. Loading and saving both build their path
 * through the same name check, so an unsuitable id fails before the disk is touched. The scan for
 * uncertain actions reads the directory itself and answers true whenever it cannot tell.
 */
#include "win7-client/storage/action_journal.hpp"

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace fs = std::filesystem;

namespace velkoran::storage {
namespace {

constexpr std::string_view kRecordExtension = ".dpapi";

// A missing state or one that is not a string counts as unsettled.
bool settled(const json::Value& record) {
  const auto state = record.find("state");
  return state != record.end() && state->is_string() &&
         (*state == "completed" || *state == "failed");
}

}  // namespace

fs::path journalDir(const fs::path& store, std::string_view deviceId) {
  return store / storage::kActionJournalDir / base::toPath(deviceId);
}

Result<fs::path> actionRecordPath(const fs::path& store, std::string_view deviceId,
                                   std::string_view actionId) {
  // Ids become path parts, so "..", "a/b" or an empty id must not get as far as the join.
  if (!protocol::isIdentifier(deviceId) || !protocol::isIdentifier(actionId))
    return fail(std::string(message::kBadJournalName));
  return journalDir(store, deviceId) / (std::string(actionId) + std::string(kRecordExtension));
}

Result<json::Value> loadAction(const fs::path& store, std::string_view deviceId,
                               std::string_view actionId) {
  auto path = actionRecordPath(store, deviceId, actionId);
  if (!path) return std::unexpected(path.error());
  auto record = storage::loadPrivate(*path);
  if (!record) return record;
  if (!record->is_object()) return fail("action record is not a table");
  return record;
}

Status saveAction(const fs::path& store, std::string_view deviceId, std::string_view actionId,
                  const json::Value& record) {
  auto path = actionRecordPath(store, deviceId, actionId);
  if (!path) return std::unexpected(path.error());
  auto text = json::canonical(record);
  if (!text) return std::unexpected(text.error());
  return storage::savePrivateText(*path, *text);
}

bool uncertainAction(const fs::path& store, std::string_view deviceId) {
  // No journal can be located for such an id, so the answer is the cautious one.
  if (!protocol::isIdentifier(deviceId)) return true;
  const fs::path dir = journalDir(store, deviceId);
  std::error_code ec;
  // Does not follow links, so a link in place of the directory is not taken for one.
  const auto status = fs::symlink_status(dir, ec);
  // Tested before ec, so a missing directory means no actions even if ec was set with it.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec || status.type() != fs::file_type::directory) return true;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    const fs::path& entry = it->path();
    if (it->is_directory(ec) || ec || entry.extension() != kRecordExtension) return true;
    auto record = storage::loadPrivate(entry);
    if (!record || !record->is_object() || !settled(*record)) return true;
  }
  // A failed increment makes the iterator equal to the end, which stops the loop as if it were
  // complete; ec tells the two apart.
  return static_cast<bool>(ec);
}

}  // namespace velkoran::storage
