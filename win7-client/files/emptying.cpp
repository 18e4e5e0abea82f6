// The trash of one root, summed up and emptied. An entry is emptied in three
// steps, each of which leaves it whole in the trash or out of reach for good:
// renamed to its trash id and kEmptyingSuffix (no longer restorable), its
// record deleted, then removed from the bottom up. An emptying cut short is
// finished by the next one, which finds the renamed entries by their names.
// Only what the guard can remove is touched: an entry holding a link, a
// hard-linked or read-only file or a folder too deep stays as it was.
#include <algorithm>

#include "win7-client/files/command.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files::detail {
namespace {

// The trash id of one of the trash's names, and whether it is being emptied;
// no id for a name the trash never gives.
struct TrashName {
  std::string id;
  bool emptying = false;
};

std::optional<TrashName> trashName(std::string_view name) {
  const bool emptying = name.ends_with(kEmptyingSuffix);
  if (emptying) name.remove_suffix(kEmptyingSuffix.size());
  if (!protocol::isIdentifier(name)) return std::nullopt;
  return TrashName{std::string(name), emptying};
}

// What a folder lists, bounded as a folder copy is.
Result<std::vector<DirectoryEntry>> listed(const FileStore& store, const std::string& folder) {
  auto entries = store.List(folder, kMaxCopiedFolderEntries + 1);
  if (!entries) return std::unexpected(entries.error());
  if (entries->size() > kMaxCopiedFolderEntries) return refuse(message::kTreeCopyLimit);
  return entries;
}

// An entry's size as its folders list it; a link counts nothing, nor does
// a level that cannot be read.
std::int64_t entrySize(const FileStore& store, const std::string& folder,
                       const DirectoryEntry& entry, int depth) {
  if (entry.info.reparsePoint() || entry.info.special || depth > kMaxTreeDepth) return 0;
  if (!entry.info.directory()) return entry.info.size;
  const auto path = joinNativePath(folder, entry.name);
  HeldPins level;
  if (!level.hold(store.Pin(path))) return 0;
  const auto inside = listed(store, path);
  if (!inside) return 0;
  std::int64_t size = 0;
  for (const auto& below : *inside) size += entrySize(store, path, below, depth + 1);
  return size;
}

}  // namespace

std::string Command::trashFolder() const {
  return joinNativePath(store_.root(args_.Resource)->Path, kTrashName);
}

Result<std::vector<DirectoryEntry>> Command::trashEntries() {
  const auto folder = trashFolder();
  if (const auto there = store_.Leaf(folder); !there) {
    if (there.error().kind == ErrorKind::kNotFound) return std::vector<DirectoryEntry>{};
    return std::unexpected(there.error());
  }
  if (auto held = pins_.hold(store_.Pin(folder)); !held) return std::unexpected(held.error());
  auto entries = store_.List(folder, kMaxListedEntries + 1);
  if (!entries) return std::unexpected(entries.error());
  if (entries->size() > kMaxListedEntries) return refuse(message::kNarrowerSelection);
  std::erase_if(*entries, [](const DirectoryEntry& entry) { return !trashName(entry.name); });
  std::ranges::sort(*entries, {}, &DirectoryEntry::name);
  return entries;
}

Result<json::Value> Command::trashSummary() {
  const auto entries = trashEntries();
  if (!entries) return std::unexpected(entries.error());
  std::int64_t size = 0;
  for (const auto& entry : *entries) size += entrySize(store_, trashFolder(), entry, 1);
  return json::Value{{"entries", static_cast<std::int64_t>(entries->size())}, {"size", size}};
}

Result<json::Value> Command::emptyTrash() {
  if (!store_.Remove || !store_.Canonical) return refuse(message::kGuardUnavailable);
  if (!store_.LoadTrash || !store_.RemoveTrash) return refuse(message::kTrashJournalUnavailable);
  const auto entries = trashEntries();
  if (!entries) return std::unexpected(entries.error());
  const auto folder = trashFolder();
  std::int64_t emptied = 0;
  std::int64_t kept = 0;
  for (const auto& entry : *entries) {
    const auto name = *trashName(entry.name);
    std::string path = joinNativePath(folder, entry.name);
    if (!name.emptying) {
      const auto status = store_.Leaf(path);
      if (!status || !removable(path, 1)) {
        ++kept;
        continue;
      }
      const auto marked = path + std::string(kEmptyingSuffix);
      if (auto moved = store_.Move(path, marked, *status); !moved) {
        ++kept;
        continue;
      }
      reached("empty.marked");
      path = marked;
    }
    if (auto forgotten = forgetRecord(name.id); !forgotten)
      return std::unexpected(forgotten.error());
    reached("empty.record-removed");
    // Refused now though it passed before: another program changed it, and
    // the next emptying tries again.
    if (!removeTree(path, 1)) {
      ++kept;
      continue;
    }
    ++emptied;
  }
  return json::Value{{"emptied", emptied}, {"kept", kept}};
}

Status Command::removable(const std::string& path, int depth) {
  if (depth > kMaxTreeDepth) return refuse(message::kTreeCopyLimit);
  // The guard's open refuses links, hard links and devices; a final path
  // elsewhere is a link it followed.
  const auto canonical = store_.Canonical(path);
  if (!canonical) return std::unexpected(canonical.error());
  if (foldedNativePath(*canonical) != foldedNativePath(path))
    return refuse(message::kReparseOrHardlink);
  const auto status = store_.Leaf(path);
  if (!status) return std::unexpected(status.error());
  if ((status->attributes & kAttributeReadOnly) != 0) return refuse(message::kTrashNotEmptied);
  if (!status->directory()) return {};
  HeldPins level;
  if (auto held = level.hold(store_.Pin(path)); !held) return held;
  const auto inside = listed(store_, path);
  if (!inside) return std::unexpected(inside.error());
  for (const auto& entry : *inside)
    if (auto fine = removable(joinNativePath(path, entry.name), depth + 1); !fine) return fine;
  return {};
}

Status Command::removeTree(const std::string& path, int depth) {
  if (depth > kMaxTreeDepth) return refuse(message::kTreeCopyLimit);
  const auto status = store_.Leaf(path);
  if (!status) return std::unexpected(status.error());
  if (status->directory()) {
    // Pinned while its entries go, released before it goes itself.
    HeldPins level;
    if (auto held = level.hold(store_.Pin(path)); !held) return held;
    const auto inside = listed(store_, path);
    if (!inside) return std::unexpected(inside.error());
    for (const auto& entry : *inside)
      if (auto removed = removeTree(joinNativePath(path, entry.name), depth + 1); !removed)
        return removed;
  }
  if (auto removed = store_.Remove(path, *status); !removed) return removed;
  reached("empty.part-removed");
  return {};
}

// Only the record of this very entry of this root goes.
Status Command::forgetRecord(std::string_view trashId) {
  const auto record = store_.LoadTrash(trashId);
  if (!record && record.error().kind == ErrorKind::kNotFound) return {};
  if (record && (record->Resource != args_.Resource ||
                 record->Stored != joinNativePath(trashFolder(), trashId)))
    return {};
  return store_.RemoveTrash(trashId);
}

}  // namespace velkoran::files::detail
