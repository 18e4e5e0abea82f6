// The few file-system calls the guard is built on, as an interface: the
// Windows build passes them to kernel32 one for one (volume_windows.cpp),
// tests use a fake volume that can hold what Wine cannot make (junctions,
// hard links, short names, network volumes). Paths are UTF-8 native paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/core/error.hpp"

namespace velkoran::files {

inline constexpr std::uint32_t kListDirectory = 0x1;
inline constexpr std::uint32_t kReadAttributes = 0x80;
inline constexpr std::uint32_t kDeleteAccess = 0x10000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;

inline constexpr std::uint32_t kShareRead = 0x1;
inline constexpr std::uint32_t kShareWrite = 0x2;

inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kOpenExisting = 3;

inline constexpr std::uint32_t kOpenReparsePoint = 0x00200000;
inline constexpr std::uint32_t kBackupSemantics = 0x02000000;

inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;

// What GetFileInformationByHandle (and GetFileType) tell of one entry.
struct EntryInfo {
  std::uint32_t attributes = 0;
  std::uint32_t volumeSerial = 0;
  std::uint64_t fileIndex = 0;  // nFileIndexHigh << 32 | nFileIndexLow
  std::uint32_t links = 1;
  std::int64_t size = 0;
  std::int64_t lastWrite = 0;  // Windows file time: 100-ns ticks since 1601
  bool special = false;        // neither a disk file nor a directory: a pipe, a device

  bool directory() const { return (attributes & kAttributeDirectory) != 0; }
  bool reparsePoint() const { return (attributes & kAttributeReparsePoint) != 0; }
  bool operator==(const EntryInfo&) const = default;
};

// One entry of a directory as the directory itself reports it; the file
// index and the link count are not part of it (left 0 and 1).
struct DirectoryEntry {
  std::string name;
  EntryInfo info;
};

using NativeHandle = std::uintptr_t;

class Volume {
 public:
  virtual ~Volume() = default;

  // GetFullPathNameW.
  virtual Result<std::string> fullPath(std::string_view path) = 0;
  // CreateFileW with no security attributes and no template.
  virtual Result<NativeHandle> open(std::string_view path, std::uint32_t access,
                                    std::uint32_t share, std::uint32_t disposition,
                                    std::uint32_t flags) = 0;
  virtual Result<EntryInfo> information(NativeHandle handle) = 0;
  // GetFinalPathNameByHandleW (FILE_NAME_NORMALIZED, VOLUME_NAME_DOS) into a
  // buffer of 32768 units: the text as the system wrote it, "\\?\" included;
  // an error for a result of 0 or of 32768 or more.
  virtual Result<std::string> finalPath(NativeHandle handle) = 0;
  // SetFileInformationByHandle(FileRenameInfo) with exactly this buffer.
  virtual Status rename(NativeHandle handle, std::span<const std::byte> renameInfo) = 0;
  // The entry itself, a final link not followed.
  virtual Result<EntryInfo> entryStatus(std::string_view path) = 0;
  // The entries of a directory other than "." and "..", in the order the
  // system gives them, at most `limit` of them.
  virtual Result<std::vector<DirectoryEntry>> readDirectory(std::string_view path,
                                                            std::size_t limit) = 0;
  virtual Result<std::size_t> read(NativeHandle handle, std::span<std::byte> into) = 0;
  // A read at `offset` that leaves the handle's own position alone.
  virtual Result<std::size_t> readAt(NativeHandle handle, std::int64_t offset,
                                     std::span<std::byte> into) = 0;
  virtual Result<std::size_t> write(NativeHandle handle, std::span<const std::byte> bytes) = 0;
  // SetFilePointerEx from the start.
  virtual Status seek(NativeHandle handle, std::int64_t offset) = 0;
  // FlushFileBuffers.
  virtual Status flush(NativeHandle handle) = 0;
  // CreateDirectoryW with no security attributes; a taken name is kExists.
  virtual Status createDirectory(std::string_view path) = 0;
  // DeleteFileW.
  virtual Status removeFile(std::string_view path) = 0;
  // RemoveDirectoryW: an empty directory only.
  virtual Status removeDirectory(std::string_view path) = 0;
  // SetFileInformationByHandle(FileDispositionInfo) on a handle opened with
  // delete access: the entry (a file or an empty folder) goes once the
  // handle is closed.
  virtual Status removeByHandle(NativeHandle handle) = 0;
  virtual void close(NativeHandle handle) = 0;
  // FindFirstChangeNotificationW for names added, removed or renamed and for
  // attribute, size and write-time changes in the directory, or anywhere
  // below it with `subtree`.
  virtual Result<NativeHandle> watch(std::string_view directory, bool subtree) = 0;
  // Whether the watch has been told of a change since it was made.
  virtual bool changed(NativeHandle watch) = 0;
  // FindCloseChangeNotification.
  virtual void unwatch(NativeHandle watch) = 0;
};

// Owns one handle of a volume; gives it back through `Release` once.
template <void (Volume::*Release)(NativeHandle)>
class VolumeOwned {
 public:
  VolumeOwned() = default;
  VolumeOwned(Volume& volume, NativeHandle handle) : volume_(&volume), handle_(handle) {}
  VolumeOwned(const VolumeOwned&) = delete;
  VolumeOwned& operator=(const VolumeOwned&) = delete;
  VolumeOwned(VolumeOwned&& other) noexcept
      : volume_(std::exchange(other.volume_, nullptr)), handle_(other.handle_) {}
  VolumeOwned& operator=(VolumeOwned&& other) noexcept {
    if (this != &other) {
      reset();
      volume_ = std::exchange(other.volume_, nullptr);
      handle_ = other.handle_;
    }
    return *this;
  }
  ~VolumeOwned() { reset(); }

  bool valid() const { return volume_ != nullptr; }
  NativeHandle get() const { return handle_; }
  Volume& volume() const { return *volume_; }
  void reset() {
    if (volume_) (std::exchange(volume_, nullptr)->*Release)(handle_);
  }

 private:
  Volume* volume_ = nullptr;
  NativeHandle handle_ = 0;
};

using VolumeHandle = VolumeOwned<&Volume::close>;
using VolumeWatch = VolumeOwned<&Volume::unwatch>;

// Whether the system has told the watch of a change; a watch that was never
// made counts as told.
inline bool told(const VolumeWatch& watch) {
  return !watch.valid() || watch.volume().changed(watch.get());
}

}  // namespace velkoran::files
