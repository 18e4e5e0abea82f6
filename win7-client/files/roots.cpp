/*
 * Turns the folders a user granted into native paths for the file commands, and checks that each
 * is still the folder that was granted. Choosing a folder yields a canonical path, an anchor and
 * an id made from both; a command later names that id, and resolve finds the root, validates it
 * and joins the relative path to it. wireNativeGuard ties the store's operations to one guard, so
 * that resolve's validation ends in checkRootAnchor.
 */
#include "win7-client/files/roots.hpp"

#include <algorithm>
#include <cstdio>

#include "win7-client/base/text.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
std::vector<FileRoot> grantedRoots(const Result<RootsRecord>& loaded, std::string_view deviceId) {
  if (!loaded || deviceId.empty() || loaded->deviceId != deviceId) return {};
  return loaded->roots;
}

Result<std::string> nativeRootAnchor(const NativeGuard& guard, std::string_view path) {
  auto handle = guardedHandle(guard, path, kReadAttributes, kOpenExisting);
  if (!handle) return std::unexpected(handle.error());
  // Read through the handle just opened, not by a second lookup of the path, so both numbers
  // belong to the same folder.
  const auto info = guard.volume.information(handle->get());
  if (!info) return std::unexpected(info.error());
  // The text takes 25 characters and a terminator. Serial 0x1a2b with index 0x500000007 gives
  // "00001a2b-0000000500000007".
  char anchor[32];
  std::snprintf(anchor, sizeof anchor, "%08x-%08x%08x", static_cast<unsigned>(info->volumeSerial),
                static_cast<unsigned>(info->fileIndex >> 32),
                static_cast<unsigned>(info->fileIndex & 0xffffffffU));
  return std::string(anchor);
}

Status checkRootAnchor(const NativeGuard& guard, const FileRoot& root) {
  const auto anchor = nativeRootAnchor(guard, root.Path);
  // A folder that cannot be opened and a record without an anchor give the same answer as a
  // different folder; the underlying error is not passed on.
  if (!anchor || root.Anchor.empty() || *anchor != root.Anchor)
    return refuse(message::kRootChanged);
  return {};
}

Result<EntryInfo> checkLeaf(Volume& volume, std::string_view path) {
  auto info = volume.entryStatus(path);
  if (!info) return info;
  if (info->reparsePoint() || info->special) return refuse(message::kLinkOrSpecial);
  return info;
}

const FileRoot* FileStore::root(std::string_view resource) const {
  for (const auto& candidate : Roots)
    if (candidate.ID == resource) return &candidate;
  return nullptr;
}

Result<std::string> FileStore::resolve(std::string_view resource, std::string_view path,
                                      bool rootHeld) const {
  // The grammar comes first, so a malformed path is reported as such even when the resource is
  // unknown.
  if (auto valid = relativeFilePath(path); !valid) return std::unexpected(valid.error());
  const FileRoot* root = this->root(resource);
  if (!root) return refuse(message::kResourceNotGranted);
  if (ValidateRoot && !rootHeld)
    if (auto valid = ValidateRoot(*root); !valid) return std::unexpected(valid.error());
  std::string native = root->Path;
  if (!path.empty()) {
    std::string relative(path);
    for (char& c : relative)
      if (c == '/') c = '\\';
    // With the root "C:\Work", "dir/x.txt" becomes "C:\Work\dir\x.txt". The empty path skips this
    // and gives the root itself.
    native = joinNativePath(root->Path, relative);
  }
  // Tested on the joined path, because a granted root may itself contain a protected directory.
  if (Protected && Protected(native)) return refuse(message::kProtectedApplicationPath);
  return native;
}

Result<Pins> FileStore::pinParent(std::string_view nativePath) const {
  // Only Pin is called here, but a store holding just part of the guard is refused as a whole.
  if (!Pin || !Open || !Move) return refuse(message::kGuardUnavailable);
  return Pin(parentNativePath(nativePath));
}

// Allowed, the trash record functions, Reached and the listing cache are not touched here and keep
// what the store already had.
void wireNativeGuard(FileStore& store, const NativeGuard& guard) {
  store.Pin = [&guard](std::string_view directory) { return pinFileParents(guard, directory); };
  store.Open = [&guard](std::string_view path, std::uint32_t flags, std::uint32_t permission) {
    return nativeFileOpen(guard, path, flags, permission);
  };
  store.Move = [&guard](std::string_view from, std::string_view to,
                        const std::optional<EntryInfo>& expected) {
    return nativeFileMove(guard, from, to, expected);
  };
  store.Protected = [&guard](std::string_view path) {
    return fileProtected(path, guard.protectedDirs);
  };
  store.ProtectedTree = [&guard](std::string_view path) {
    return fileProtectedTree(path, guard.protectedDirs);
  };
  store.Canonical = [&guard](std::string_view path) { return canonicalNativePath(guard, path); };
  store.ValidateRoot = [&guard](const FileRoot& root) { return checkRootAnchor(guard, root); };
  store.Leaf = [&guard](std::string_view path) { return checkLeaf(guard.volume, path); };
  store.List = [&guard](std::string_view directory, std::size_t limit) {
    return guard.volume.readDirectory(directory, limit);
  };
  store.MakeDirectory = [&guard](std::string_view path) {
    return guard.volume.createDirectory(path);
  };
  store.RemoveFile = [&guard](std::string_view path) { return guard.volume.removeFile(path); };
  store.Remove = [&guard](std::string_view path, const EntryInfo& expected) {
    return nativeRemove(guard, path, expected);
  };
}

Result<std::vector<FileRoot>> chooseRoot(const NativeGuard& guard, std::string_view chosen,
                                         std::vector<FileRoot> current) {
  {
    // A path that cannot be pinned is refused here; the pins end with this block and are not held
    // during the calls below.
    auto pins = pinFileParents(guard, chosen);
    if (!pins) return std::unexpected(pins.error());
  }
  if (fileProtected(chosen, guard.protectedDirs)) return refuse(message::kProtectedApplicationPath);
  auto canonical = canonicalNativePath(guard, chosen);
  if (!canonical) return std::unexpected(canonical.error());
  auto anchor = nativeRootAnchor(guard, *canonical);
  if (!anchor) return std::unexpected(anchor.error());
  // A different folder at the same path has another anchor and so another id; requests with the
  // old id then find no root.
  const auto id = rootID(*canonical + "|" + *anchor);

  for (auto& root : current)
    if (base::equalFold(root.Path, *canonical)) {
      // ReadOnly stays as it was. The path keeps its earlier letter case, which does not matter to
      // the id, as rootID lower-cases its text.
      root.ID = id;
      root.Anchor = *anchor;
      return current;
    }
  current.push_back({id, *canonical, lastNativeElement(*canonical), *anchor});
  // Counted after adding: the 32nd root passes and the 33rd is refused.
  if (current.size() > kMaxFileRoots) return refuse(message::kTooManyRoots);
  return current;
}

std::vector<RestoreChoice> restoreChoices(
    std::vector<std::string> names,
    const std::function<Result<TrashRecord>(std::string_view trashId)>& load,
    const std::function<bool(std::string_view stored)>& inTrash) {
  static constexpr std::string_view kExtension = ".dpapi";
  std::sort(names.begin(), names.end());
  std::vector<RestoreChoice> choices;
  for (std::string& name : names) {
    // Counts accepted choices, not names, so records passed over do not use up the limit.
    if (choices.size() == kMaxRestoreChoices) break;
    if (name.ends_with(kExtension)) name.resize(name.size() - kExtension.size());
    auto record = load(name);
    if (record && inTrash(record->Stored)) choices.push_back({std::move(name), std::move(*record)});
  }
  return choices;
}

}  // namespace velkoran::files
