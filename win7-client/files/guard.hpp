// The native file guard: every handle the file engine acts through is opened
// without following a reparse point, checked for links and for a final path
// outside the protected directories, and held without delete sharing so that
// nobody renames what was checked. Renames go by handle and never replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/core/error.hpp"
#include "win7-client/files/volume.hpp"

namespace velkoran::files {

namespace message {
inline constexpr std::string_view kReparseOrHardlink = "reparse_or_hardlink_denied";
inline constexpr std::string_view kProtectedOrUnresolved = "protected_or_unresolved_native_path";
inline constexpr std::string_view kUnsupportedPath = "unsupported_native_path";
inline constexpr std::string_view kCanonicalUnavailable = "canonical_native_path_unavailable";
inline constexpr std::string_view kNetworkPath = "network_native_path_denied";
inline constexpr std::string_view kOverwriteNotAllowed = "overwrite_not_allowed";
inline constexpr std::string_view kLinkOrDirectory = "file_link_or_directory_denied";
inline constexpr std::string_view kProtectedTreeMutation = "protected_tree_mutation_denied";
inline constexpr std::string_view kVersionChanged = "file_version_changed";
inline constexpr std::string_view kMoveFailed = "native_move_failed_no_overwrite";
}  // namespace message

// Open flags of Open (the engine uses 0, kOpenWrite and 0xC1).
inline constexpr std::uint32_t kOpenWrite = 0x1;
inline constexpr std::uint32_t kOpenCreate = 0x40;
inline constexpr std::uint32_t kOpenExclusive = 0x80;

// Longest absolute path that can be pinned, in UTF-16 units with the zero.
inline constexpr std::size_t kMaxPinnedUnits = 241;

// The volume and the protected directories: the profile root, then the
// program's installation directory (the system is not asked for them here).
struct NativeGuard {
  Volume& volume;
  std::vector<std::string> protectedDirs;
};

// The handles of a pinned chain, outermost first. Released innermost first,
// exactly once: by release() or on destruction.
class Pins {
 public:
  Pins() = default;
  explicit Pins(std::vector<VolumeHandle> handles) : handles_(std::move(handles)) {}
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;
  Pins(Pins&& other) noexcept : handles_(std::move(other.handles_)) { other.handles_.clear(); }
  Pins& operator=(Pins&& other) noexcept {
    if (this != &other) {
      release();
      handles_ = std::move(other.handles_);
      other.handles_.clear();
    }
    return *this;
  }
  ~Pins() { release(); }

  std::size_t size() const { return handles_.size(); }
  void release() {
    while (!handles_.empty()) handles_.pop_back();
  }

 private:
  std::vector<VolumeHandle> handles_;
};

// A file opened by nativeFileOpen; it owns its handle.
class OpenFile {
 public:
  OpenFile(VolumeHandle handle, std::string name)
      : handle_(std::move(handle)), name_(std::move(name)) {}

  // The path it was opened by, not its final path.
  const std::string& name() const { return name_; }
  Result<std::size_t> read(std::span<std::byte> into) {
    return handle_.volume().read(handle_.get(), into);
  }
  // Leaves the position that read() moves where it was.
  Result<std::size_t> readAt(std::int64_t offset, std::span<std::byte> into) {
    return handle_.volume().readAt(handle_.get(), offset, into);
  }
  Result<std::size_t> write(std::span<const std::byte> bytes) {
    return handle_.volume().write(handle_.get(), bytes);
  }
  Status seek(std::int64_t offset) { return handle_.volume().seek(handle_.get(), offset); }
  Status flush() { return handle_.volume().flush(handle_.get()); }
  Result<EntryInfo> information() { return handle_.volume().information(handle_.get()); }
  void close() { handle_.reset(); }

 private:
  VolumeHandle handle_;
  std::string name_;
};

// Opens with both read and write sharing, backup semantics and the reparse
// point itself; refuses links, hard-linked files, entries without file
// information (devices, pipes) and final paths that are unresolved, on the
// network or protected. The system's own open error is returned unchanged.
Result<VolumeHandle> guardedHandle(const NativeGuard& guard, std::string_view path,
                                   std::uint32_t access, std::uint32_t disposition);

// The final path without "\\?\", cleaned; a network path is refused.
Result<std::string> finalHandlePath(Volume& volume, NativeHandle handle);

Result<std::string> canonicalNativePath(const NativeGuard& guard, std::string_view path);

// Holds the path and every ancestor up to the volume root open.
Result<Pins> pinFileParents(const NativeGuard& guard, std::string_view path);

// Opens a file (never a directory) for reading, or writing with kOpenWrite;
// creating only with kOpenCreate | kOpenExclusive. The permission bits are
// accepted and have no effect.
Result<OpenFile> nativeFileOpen(const NativeGuard& guard, std::string_view path,
                                std::uint32_t flags, std::uint32_t permission);

// FILE_RENAME_INFO as laid out on 64-bit Windows: never replace, no root
// directory, the destination's UTF-16 length in bytes and its units.
std::vector<std::byte> renameBuffer(std::string_view destination);

// Renames the entry at `from` by handle to `to`, never replacing; with an
// expected status, only if it is still that entry at that version.
Status nativeFileMove(const NativeGuard& guard, std::string_view from, std::string_view to,
                      const std::optional<EntryInfo>& expected);

// Removes the entry at `path` (a file or an empty folder) by handle, only if
// the handle reaches that very entry: its final path is `path` (so no link
// on the way was followed) and its identity the expected one.
Status nativeRemove(const NativeGuard& guard, std::string_view path, const EntryInfo& expected);

}  // namespace velkoran::files
