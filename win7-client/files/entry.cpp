#include "win7-client/files/entry.hpp"

#include <algorithm>
#include <mutex>
#include <ranges>
#include <vector>

#include "security/core/desktop.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/files/command.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace detail {

Result<json::Value> Command::dispatch() {
  std::vector<std::string_view> pinnedRoots;
  for (const auto& root : store_.Roots) {
    if (root.ID != args_.Resource && root.ID != args_.DestinationResource) continue;
    if (auto held = pins_.hold(store_.Pin(root.Path)); !held) return std::unexpected(held.error());
    pinnedRoots.push_back(root.Path);
    if (store_.ValidateRoot)
      if (auto valid = store_.ValidateRoot(root); !valid) return std::unexpected(valid.error());
  }
  const auto target = store_.resolve(args_.Resource, args_.Path);
  if (!target) return std::unexpected(target.error());
  if (auto outside = outsideTrash(*target); !outside) return std::unexpected(outside.error());

  if (action_ == kTrashSummary || action_ == kEmptyTrash) {
    if (!args_.Path.empty()) return refuse(message::kInvalidArguments);
    return action_ == kTrashSummary ? trashSummary() : emptyTrash();
  }
  if (action_ == "file.restore") return restore(*target);
  if (action_ == "file.search" && args_.Recursive) return searchTree(*target);
  if (action_ == "file.list" || action_ == "file.search") return listing(*target);

  // An entry right inside a root has its parent's chain held already by the
  // root's pin; pinning it again would open that whole chain once more.
  if (std::ranges::find(pinnedRoots, parentNativePath(*target)) == pinnedRoots.end())
    if (auto held = pins_.hold(store_.pinParent(*target)); !held)
      return std::unexpected(held.error());
  if (auto outside = outsideTrash(*target); !outside) return std::unexpected(outside.error());
  if (action_ == "file.mkdir") return makeFolder(*target);
  if (action_ == "file.write") return write(*target);
  const auto status = store_.Leaf(*target);
  if (!status) return std::unexpected(status.error());
  if (action_ == "file.stat")
    return json::Value{{"directory", status->directory()},
                       {"size", status->directory() ? 0 : status->size},
                       {"version", fileVersion(*status)}};
  if (args_.Expected.empty() || args_.Expected != fileVersion(*status))
    return refuse(message::kVersionChanged);
  if (action_ == "file.hash") return hash(*target, *status);
  if (action_ == "file.read") return read(*target, *status);
  if (action_ == "file.move" || action_ == "file.copy" || action_ == "file.trash")
    return change(*target, *status);
  return refuse(message::kUnsupportedAction);
}

// The grammar keeps the trash's name out of every relative path, but the
// volume may know the folder under other spellings too (its short name,
// letters its case table folds onto it). What was actually named shows in
// the final path of the nearest part of the path that exists. Callers check
// again once the folders on the way are pinned, so none can appear or be
// renamed in between.
Status Command::outsideTrash(const std::string& nativePath) const {
  if (!store_.Canonical) return {};
  std::vector<std::string> missing;  // innermost first
  std::string existing = nativePath;
  auto canonical = store_.Canonical(existing);
  // A part the guard will not resolve (missing, hard-linked, held by another
  // program) is named through its folder.
  while (!canonical) {
    const auto parent = parentNativePath(existing);
    if (parent == existing) break;
    missing.push_back(lastNativeElement(existing));
    existing = parent;
    canonical = store_.Canonical(existing);
  }
  // Nothing on the path resolves: the guard refuses it when used.
  if (!canonical) return {};
  std::string named = *canonical;
  for (auto element = missing.rbegin(); element != missing.rend(); ++element)
    named = joinNativePath(named, *element);
  named = foldedNativePath(named);
  for (const auto& root : store_.Roots) {
    auto base = foldedNativePath(root.Path);
    if (!base.ends_with('\\')) base += '\\';
    if (!named.starts_with(base)) continue;
    for (const auto element : std::views::split(std::string_view(named).substr(base.size()), '\\'))
      if (std::string_view(element.begin(), element.end()).starts_with(kTrashName))
        return refuse(message::kInvalidRelativePath);
  }
  return {};
}

// Free for a new entry: nothing there, and nothing that cannot be looked at.
bool Command::missing(const std::string& nativePath) const {
  const auto there = store_.Leaf(nativePath);
  return !there && there.error().kind == ErrorKind::kNotFound;
}

std::string Command::partPath(const std::string& destination) const {
  return destination + std::string(kPartInfix) + std::string(commandId_);
}

}  // namespace detail

std::size_t compactSize(const json::Value& value) {
  std::string text;
  json::appendValue(text, value);
  return text.size();
}

namespace {

bool readOnlyRoot(const FileStore& store, std::string_view resource) {
  const auto* root = store.root(resource);
  return root && root->ReadOnly;
}

bool onlyReads(std::string_view action) {
  return action == "file.list" || action == "file.search" || action == "file.stat" ||
         action == "file.hash" || action == "file.read" || action == kTrashSummary;
}

std::string_view categoryOf(std::string_view action, std::string_view arguments, bool local) {
  if (local && action == kTrashSummary) return "files_read";
  if (local && action == kEmptyTrash) return "files_write";
  return desktop::desktopCategory(action, arguments);
}

// `arguments` is the text `args` was read from, or the one they are sent and
// journaled as: its length counts against the command's limit.
Result<json::Value> runRead(FileStore& store, std::string_view action, const FileArgs& args,
                            std::string_view arguments, std::string_view commandId, bool local) {
  if (args.Query.size() > kMaxQueryBytes || args.After.size() > kMaxCursorBytes ||
      args.Destination.size() > kMaxCursorBytes)
    return refuse(message::kQueryTooLarge);

  const auto category = categoryOf(action, arguments, local);
  if (category.empty() || !store.Allowed || !store.Allowed(category) ||
      (action == "file.copy" && !store.Allowed("files_read")))
    return refuse(message::kPermissionDenied);
  if (auto allowed = writable(store, action, args); !allowed)
    return std::unexpected(allowed.error());

  if (action == "file.resources") {
    auto resources = json::Value::array();
    for (const auto& root : store.Roots)
      resources.push_back(json::Value{{"id", root.ID}, {"name", root.Name}});
    return json::Value{{"resources", std::move(resources)}};
  }

  if (!store.Pin || !store.Open || !store.Move || !store.Leaf || !store.List ||
      !store.MakeDirectory || !store.RemoveFile)
    return refuse(message::kGuardUnavailable);
  auto result = detail::Command(store, action, args, commandId).dispatch();
  // The system tells a watch of a change in its own time (Wine a moment
  // later): what this command changed must not wait for that.
  if (store.Listings && !onlyReads(action)) store.Listings->clear();
  return result;
}

}  // namespace

Status writable(const FileStore& store, std::string_view action, const FileArgs& args) {
  const bool changesTarget = action == "file.mkdir" || action == "file.write" ||
                             action == "file.move" || action == "file.trash" ||
                             action == "file.restore" || action == kEmptyTrash;
  const bool changesDestination = action == "file.move" || action == "file.copy";
  if ((changesTarget && readOnlyRoot(store, args.Resource)) ||
      (changesDestination && readOnlyRoot(store, args.DestinationResource)))
    return refuse(message::kRootReadOnly);
  return {};
}

Result<json::Value> run(FileStore& store, std::string_view action, std::string_view arguments,
                        std::string_view commandId) {
  std::lock_guard lock(store.mu);
  FileArgs args;
  if (!json::strict(arguments, args)) return refuse(message::kInvalidArguments);
  return runRead(store, action, args, arguments, commandId, false);
}

Result<json::Value> run(FileStore& store, std::string_view action, const FileArgs& args,
                        std::string_view arguments, std::string_view commandId) {
  std::lock_guard lock(store.mu);
  return runRead(store, action, args, arguments, commandId, true);
}

}  // namespace velkoran::files
