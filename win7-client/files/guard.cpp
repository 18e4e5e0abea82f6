/*
 * Opens, pins, renames and removes entries through handles that are checked after the open, so
 * each decision is about the entry the handle holds and not about the text of a path.
 * guardedHandle is the common gate for resolving, pinning, moving and removing; nativeFileOpen
 * makes its own narrower open and then repeats the same kinds of check. finalHandlePath supplies
 * the resolved path that is compared with the protected directories. A VolumeHandle takes over
 * each raw handle straight after the open, so a refusal further down also closes it.
 */
#include "win7-client/files/guard.hpp"

#include "win7-client/base/text.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace {

constexpr std::uint32_t kGuardedShare = kShareRead | kShareWrite;
// Windows opens a directory only with backup semantics. Opening the reparse point itself is what
// lets information() report a link instead of its target.
constexpr std::uint32_t kGuardedFlags = kBackupSemantics | kOpenReparsePoint;
constexpr std::uint32_t kPinAccess = kListDirectory | kReadAttributes;
// Windows wants delete access on a handle for renaming as well as for removing.
constexpr std::uint32_t kMoveAccess = kDeleteAccess | kReadAttributes;

void putLittleEndian(std::byte* at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}

}  // namespace

Result<VolumeHandle> guardedHandle(const NativeGuard& guard, std::string_view path,
                                   std::uint32_t access, std::uint32_t disposition) {
  auto opened = guard.volume.open(path, access, kGuardedShare, disposition, kGuardedFlags);
  if (!opened) return std::unexpected(opened.error());
  VolumeHandle handle(guard.volume, *opened);
  // A device or pipe has no file information of its own; it counts as unreadable.
  const auto info = guard.volume.information(handle.get());
  // The link count matters for files only. A missing `info` must be tested first, since the later
  // terms read through it.
  if (!info || info->special || info->reparsePoint() || (!info->directory() && info->links > 1))
    return refuse(message::kReparseOrHardlink);
  const auto final = finalHandlePath(guard.volume, handle.get());
  // The final path is compared, not `path`, so a short name such as APPDAT~1 cannot hide a
  // protected directory.
  if (!final || fileProtected(*final, guard.protectedDirs))
    return refuse(message::kProtectedOrUnresolved);
  return handle;
}

Result<std::string> finalHandlePath(Volume& volume, NativeHandle handle) {
  auto final = volume.finalPath(handle);
  if (!final || final->empty()) return refuse(message::kCanonicalUnavailable);
  std::string_view rest = *final;
  // "\\?\C:\Data" becomes "C:\Data", while "\\?\UNC\server\share" leaves "UNC\server\share", which
  // the next test refuses.
  if (rest.starts_with("\\\\?\\")) rest.remove_prefix(4);
  if (rest.starts_with("UNC\\")) return refuse(message::kNetworkPath);
  return cleanNativePath(rest);
}

Result<std::string> canonicalNativePath(const NativeGuard& guard, std::string_view path) {
  // The handle closes on return, so the result is a snapshot: nothing keeps the entry in place
  // afterwards.
  auto handle = guardedHandle(guard, path, kReadAttributes, kOpenExisting);
  if (!handle) return std::unexpected(handle.error());
  return finalHandlePath(guard.volume, handle->get());
}

Result<Pins> pinFileParents(const NativeGuard& guard, std::string_view path) {
  auto absolute = guard.volume.fullPath(path);
  // Two leading backslashes cover network and device forms alike, and both are refused before
  // anything is opened.
  if (!absolute || absolute->starts_with("\\\\")) return refuse(message::kUnsupportedPath);
  if (base::utf8ToUtf16(*absolute).size() + 1 > kMaxPinnedUnits)
    return refuse(message::kUnsupportedPath);

  std::vector<std::string> chain{*absolute};
  // A root is its own parent, which ends the loop: "C:\Data\Inner" yields itself, "C:\Data" and
  // "C:\".
  for (auto parent = parentNativePath(chain.back()); parent != chain.back();
       parent = parentNativePath(chain.back()))
    chain.push_back(parent);

  std::vector<VolumeHandle> handles;
  handles.reserve(chain.size());
  // Walks from the root inwards, so each ancestor is already held against renaming when the next
  // level is opened.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto handle = guardedHandle(guard, *it, kPinAccess, kOpenExisting);
    if (!handle) {
      // Released through Pins because a vector promises no order for destroying its elements.
      Pins(std::move(handles)).release();
      return std::unexpected(handle.error());
    }
    handles.push_back(std::move(*handle));
  }
  return Pins(std::move(handles));
}

Result<OpenFile> nativeFileOpen(const NativeGuard& guard, std::string_view path,
                                std::uint32_t flags, std::uint32_t /*permission*/) {
  std::uint32_t disposition = kOpenExisting;
  if ((flags & kOpenCreate) != 0) {
    if ((flags & kOpenExclusive) == 0) return refuse(message::kOverwriteNotAllowed);
    disposition = kCreateNew;
  }
  // Generic write does not include reading attributes, which information() needs.
  const std::uint32_t access =
      (flags & kOpenWrite) != 0 ? (kGenericWrite | kReadAttributes) : kGenericRead;
  // Only reading is shared, and backup semantics are left out because directories are not wanted
  // here.
  auto opened = guard.volume.open(path, access, kShareRead, disposition, kOpenReparsePoint);
  if (!opened) return std::unexpected(opened.error());
  VolumeHandle handle(guard.volume, *opened);
  const auto info = guard.volume.information(handle.get());
  if (!info || info->special || info->reparsePoint() || info->links >= 2 || info->directory())
    return refuse(message::kLinkOrDirectory);
  const auto final = finalHandlePath(guard.volume, handle.get());
  if (!final || fileProtected(*final, guard.protectedDirs))
    return refuse(message::kProtectedOrUnresolved);
  return OpenFile(std::move(handle), std::string(path));
}

std::vector<std::byte> renameBuffer(std::string_view destination) {
  const auto name = base::utf8ToUtf16(destination);
  const std::size_t nameBytes = name.size() * 2;
  // The name starts at byte 20, after the length at 16. "C:\x" has 4 units, so 8 name bytes and a
  // buffer of 28.
  std::vector<std::byte> buffer(20 + nameBytes, std::byte{0});
  // ReplaceIfExists, padding and RootDirectory stay zero.
  putLittleEndian(buffer.data() + 16, nameBytes, 4);
  for (std::size_t i = 0; i < name.size(); ++i)
    putLittleEndian(buffer.data() + 20 + 2 * i, name[i], 2);
  return buffer;
}

Status nativeFileMove(const NativeGuard& guard, std::string_view from, std::string_view to,
                      const std::optional<EntryInfo>& expected) {
  auto handle = guardedHandle(guard, from, kMoveAccess, kOpenExisting);
  if (!handle) return std::unexpected(handle.error());
  const auto info = guard.volume.information(handle->get());
  if (!info) return std::unexpected(info.error());
  const auto final = finalHandlePath(guard.volume, handle->get());
  // guardedHandle has already refused entries inside a protected directory; this adds folders that
  // contain one, such as "C:\Users".
  if (!final || (info->directory() && fileProtectedTree(*final, guard.protectedDirs)))
    return refuse(message::kProtectedTreeMutation);
  // Compares what the held handle reports, so the entry checked is the entry renamed.
  if (expected &&
      (info->volumeSerial != expected->volumeSerial || info->fileIndex != expected->fileIndex ||
       fileVersion(*info) != fileVersion(*expected)))
    return refuse(message::kVersionChanged);
  const auto buffer = renameBuffer(to);
  // Every rename failure gets this one code, whereas an open error above keeps the system's own
  // text.
  if (!guard.volume.rename(handle->get(), buffer)) return refuse(message::kMoveFailed);
  return {};
}

Status nativeRemove(const NativeGuard& guard, std::string_view path, const EntryInfo& expected) {
  auto handle = guardedHandle(guard, path, kMoveAccess, kOpenExisting);
  if (!handle) return std::unexpected(handle.error());
  const auto info = guard.volume.information(handle->get());
  if (!info) return std::unexpected(info.error());
  // Only identity counts here: unlike in nativeFileMove, a changed version does not stop the
  // removal.
  if (info->volumeSerial != expected.volumeSerial || info->fileIndex != expected.fileIndex)
    return refuse(message::kVersionChanged);
  const auto final = finalHandlePath(guard.volume, handle->get());
  // guardedHandle checks the last component for a link, but not the ones before it. A link or
  // short name on the way shows up as a final path that differs from `path`.
  if (!final || foldedNativePath(*final) != foldedNativePath(cleanNativePath(path)))
    return refuse(message::kReparseOrHardlink);
  if (info->directory() && fileProtectedTree(*final, guard.protectedDirs))
    return refuse(message::kProtectedTreeMutation);
  return guard.volume.removeByHandle(handle->get());
}

}  // namespace velkoran::files
