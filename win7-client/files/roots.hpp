// Granted roots: the folders the local user chose, their record, their
// identity on disk, and the store every file command runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/error.hpp"
#include "security/core/record.hpp"
#include "win7-client/files/guard.hpp"
#include "win7-client/files/listing_cache.hpp"
#include "win7-client/files/volume.hpp"

namespace velkoran::files {

namespace message {
inline constexpr std::string_view kResourceNotGranted = "file_resource_not_granted";
inline constexpr std::string_view kRootChanged = "file_root_changed_reselect_folder";
inline constexpr std::string_view kProtectedApplicationPath = "protected_application_path";
inline constexpr std::string_view kGuardUnavailable = "native_file_guard_unavailable";
inline constexpr std::string_view kLinkOrSpecial = "file_link_or_special_denied";
inline constexpr std::string_view kTooManyRoots = "too_many_file_roots";
inline constexpr std::string_view kRootReadOnly = "file_root_read_only";
}  // namespace message

inline constexpr std::size_t kMaxFileRoots = 32;

struct FileRoot {
  std::string ID;      // rootID of the canonical path, "|" and the anchor
  std::string Path;    // canonical final path, cleaned
  std::string Name;    // its last element when first added
  std::string Anchor;  // nativeRootAnchor of Path
  // Nothing may change under it; left out when false, so a record of an
  // earlier build reads as writable and an earlier build reads this one so.
  bool ReadOnly = false;
  bool operator==(const FileRoot&) const = default;
  static constexpr auto fields() {
    return json::fields(json::field("id", &FileRoot::ID), json::field("path", &FileRoot::Path),
                        json::field("name", &FileRoot::Name),
                        json::field("anchor", &FileRoot::Anchor, json::kOmitEmpty),
                        json::field("read_only", &FileRoot::ReadOnly, json::kOmitEmpty));
  }
};

// The sealed "file-roots.dpapi": the roots chosen under one device session.
struct RootsRecord {
  std::string deviceId;
  std::vector<FileRoot> roots;
  static constexpr auto fields() {
    return json::fields(json::field("device_id", &RootsRecord::deviceId),
                        json::field("roots", &RootsRecord::roots));
  }
};

// The journal record of one trashed entry, sealed as "<trash id>.dpapi" in
// the store's "file-trash" folder before the entry moves.
struct TrashRecord {
  std::string Resource;  // the root it was trashed from
  std::string Path;      // its relative path then: where it is restored to
  std::string Stored;    // its native path inside that root's trash folder
  bool operator==(const TrashRecord&) const = default;
  static constexpr auto fields() {
    return json::fields(json::field("resource", &TrashRecord::Resource),
                        json::field("path", &TrashRecord::Path),
                        json::field("stored", &TrashRecord::Stored));
  }
};

inline constexpr std::size_t kMaxRestoreChoices = 100;

// A trash record that can be restored: its entry is still in the trash.
struct RestoreChoice {
  std::string trashId;
  TrashRecord record;
};

// The choices among the trash journal's file names, in name order, at most
// kMaxRestoreChoices: a name without its final ".dpapi" is the trash id;
// records that do not load or whose entry left the trash are passed over.
std::vector<RestoreChoice> restoreChoices(
    std::vector<std::string> names,
    const std::function<Result<TrashRecord>(std::string_view trashId)>& load,
    const std::function<bool(std::string_view stored)>& inTrash);

// The roots a loaded record grants to the session of `deviceId`: none when
// the load failed or the record belongs to another device. With no device id
// nothing is granted, so a record without one never applies.
std::vector<FileRoot> grantedRoots(const Result<RootsRecord>& loaded, std::string_view deviceId);

// The folder's identity on disk: "%08x-%08x%08x" of its volume serial number
// and its file index (high, low).
Result<std::string> nativeRootAnchor(const NativeGuard& guard, std::string_view path);

// The anchor check: the root's folder is still the one that was granted.
Status checkRootAnchor(const NativeGuard& guard, const FileRoot& root);

// The status of the entry itself; links, junctions, pipes and devices are refused.
Result<EntryInfo> checkLeaf(Volume& volume, std::string_view path);

// The engine object. Every operation may be absent; see resolve and pinParent
// for what absence means there.
struct FileStore {
  std::mutex mu;  // held for the whole of one command
  std::vector<FileRoot> Roots;
  std::function<bool(std::string_view category)> Allowed;
  std::function<Result<Pins>(std::string_view directory)> Pin;
  std::function<Result<OpenFile>(std::string_view path, std::uint32_t flags,
                                 std::uint32_t permission)>
      Open;
  std::function<Status(std::string_view from, std::string_view to,
                       const std::optional<EntryInfo>& expected)>
      Move;
  std::function<bool(std::string_view path)> Protected;
  std::function<bool(std::string_view path)> ProtectedTree;
  std::function<Result<std::string>(std::string_view path)> Canonical;
  std::function<Status(const FileRoot& root)> ValidateRoot;
  // checkLeaf and the listing of a directory on the guard's volume; they come
  // with the guard and count as part of it.
  std::function<Result<EntryInfo>(std::string_view path)> Leaf;
  std::function<Result<std::vector<DirectoryEntry>>(std::string_view directory, std::size_t limit)>
      List;
  std::function<Status(std::string_view path)> MakeDirectory;
  std::function<Status(std::string_view path)> RemoveFile;
  // nativeRemove: the one way the engine deletes anything (an emptied trash).
  std::function<Status(std::string_view path, const EntryInfo& expected)> Remove;
  std::function<Status(std::string_view trashId, const TrashRecord& record)> SaveTrash;
  std::function<Result<TrashRecord>(std::string_view trashId)> LoadTrash;
  // Deletes a trash record; one that is not there is no error.
  std::function<Status(std::string_view trashId)> RemoveTrash;
  // Listings kept between pages (none: every page reads its folder afresh)
  // and what they are read for: the account store and device session.
  ListingCache* Listings = nullptr;
  std::string ListingScope;
  // Told right after each step that leaves something on disk, by its name
  // ("trash.record-saved"); crash tests end the process there.
  std::function<void(std::string_view step)> Reached;

  // The granted root with this identifier, or null.
  const FileRoot* root(std::string_view resource) const;
  // The native path of `path` (relative) inside the root named `resource`.
  // The root's anchor is checked again unless `rootHeld`: checked under a pin
  // the caller still holds, so that it cannot have changed.
  Result<std::string> resolve(std::string_view resource, std::string_view path,
                              bool rootHeld = false) const;
  // Pins the directory that contains the native path.
  Result<Pins> pinParent(std::string_view nativePath) const;
};

// Fills the store's operations from the guard, which must outlive the store.
void wireNativeGuard(FileStore& store, const NativeGuard& guard);

// What choosing a folder does once the dialog gave its path: the roots after
// adding it, or after re-anchoring the granted root with the same canonical
// path (compared case-insensitively; no limit then, its name kept). `current`
// holds the roots of this device session.
Result<std::vector<FileRoot>> chooseRoot(const NativeGuard& guard, std::string_view chosen,
                                         std::vector<FileRoot> current);

}  // namespace velkoran::files
