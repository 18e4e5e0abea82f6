#include "win7-client/release/owned_directory.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "security/core/protocol.hpp"
#include "win7-client/base/handles_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/win32_error_windows.hpp"
#include "win7-client/files/volume_windows.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::release {
namespace {

namespace fs = std::filesystem;
using base::UniqueFile;

constexpr DWORD kReadChunk = 1 << 20;
constexpr std::size_t kOwnedEntryLimit = 4;

std::unexpected<Error> lastError(std::string_view op, const fs::path& path) {
  return std::unexpected(base::systemError(op, path, GetLastError()));
}

// The file itself, never what a link names, read front to back.
UniqueFile openToRead(const fs::path& path) {
  return UniqueFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool regularAttributes(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                        FILE_ATTRIBUTE_DEVICE)) == 0;
}

class WindowsRenames final : public Renames {
 public:
  // Never MOVEFILE_REPLACE_EXISTING (a name in the way stays and the move fails)
  // nor MOVEFILE_COPY_ALLOWED (a folder is renamed on its volume or not at all).
  Status move(const fs::path& from, const fs::path& to) override {
    if (!MoveFileExW(from.c_str(), to.c_str(), 0))
      return lastError("rename " + base::fromPath(from) + " to", to);
    return {};
  }
};

// Only "no such name" counts as free; any other answer keeps the name taken.
bool nameTaken(const fs::path& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Only after the entry's name matched one of these constants, so no path
// ever comes from the archive.
std::string_view programFile(std::string_view checkedName) {
  return checkedName == kClientFile ? kClientFile : kLauncherFile;
}

}  // namespace

Renames& windowsRenames() {
  static WindowsRenames renames;
  return renames;
}

Result<ReleaseFile> digestBounded(const fs::path& path, std::size_t limit) {
  const UniqueFile file = openToRead(path);
  if (!file.valid()) return failWith(message::kFileTooLarge);
  protocol::Hasher hasher;
  std::vector<char> piece(kReadChunk);
  std::size_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), piece.data(), kReadChunk, &got, nullptr))
      return failWith(message::kFileTooLarge);
    if (got == 0) break;
    total += got;
    if (total > limit) return failWith(message::kFileTooLarge);
    hasher.update(std::string_view(piece.data(), got));
  }
  return ReleaseFile{static_cast<std::int64_t>(total), hasher.finish()};
}

Status checkRegular(const fs::path& path) {
  // Backup semantics opens a directory too, so that it is seen and refused
  // here rather than by a later read.
  UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &info) || !regularAttributes(info.dwFileAttributes))
    return failWith(message::kRegularFileRequired);
  return {};
}

Result<std::string> readBounded(const fs::path& path, std::size_t limit) {
  const UniqueFile file = openToRead(path);
  if (!file.valid()) return failWith(message::kFileTooLarge);
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart >= 0)
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(size.QuadPart), limit) + 1);
  // limit + 1 bytes tell a file of exactly `limit` bytes from a longer one.
  while (out.size() <= limit) {
    const std::size_t want = std::min<std::size_t>(kReadChunk, limit + 1 - out.size());
    const std::size_t at = out.size();
    out.resize(at + want);
    DWORD got = 0;
    if (!ReadFile(file.get(), out.data() + at, static_cast<DWORD>(want), &got, nullptr))
      return failWith(message::kFileTooLarge);
    out.resize(at + got);
    if (got == 0) return out;
  }
  return failWith(message::kFileTooLarge);
}

Status writeFresh(const fs::path& path, std::string_view bytes) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return lastError("create", path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(kReadChunk, bytes.size() - done));
    DWORD wrote = 0;
    if (!WriteFile(file.get(), bytes.data() + done, want, &wrote, nullptr) || wrote == 0)
      return lastError("write", path);
    done += wrote;
  }
  if (!FlushFileBuffers(file.get())) return lastError("flush", path);
  // Closed here, not by the owner, so that a failed close is reported.
  if (!CloseHandle(file.release())) return lastError("close", path);
  return {};
}

Status extractRelease(std::string_view archive, const fs::path& destination,
                      const Release& release) {
  auto zip = openReleaseArchive(archive, release);
  if (!zip) return std::unexpected(zip.error());
  // Every name first, so that a misnamed entry anywhere leaves no folder behind.
  for (std::size_t i = 0; i < zip->entries.size(); ++i)
    if (auto ok = checkReleaseEntry(*zip, i, release); !ok) return ok;
  // No security attributes: the folder inherits its parent's private ACL.
  if (!CreateDirectoryW(destination.c_str(), nullptr))
    return lastError("create directory", destination);
  for (std::size_t i = 0; i < zip->entries.size(); ++i) {
    auto bytes = readReleaseEntry(*zip, i, release);
    if (!bytes) return std::unexpected(bytes.error());
    const auto name = programFile(zip->entries[i].name);
    if (auto ok = writeFresh(destination / base::toPath(name), *bytes); !ok) return ok;
  }
  return verifyPair(destination, release);
}

Status verifyPair(const fs::path& directory, const Release& release) {
  for (const auto& [name, file] : release.Files) {
    // A release that skipped VerifyRelease must not lead outside the folder.
    if (name != kClientFile && name != kLauncherFile) return failWith(message::kFileRejected);
    const fs::path path = directory / base::toPath(name);
    if (auto ok = checkRegular(path); !ok) return ok;
    const auto read = digestBounded(path, kMaxProgramFileBytes);
    if (!read || read->Size != file.Size || read->SHA != file.SHA)
      return failWith(message::kAppBytesChanged);
  }
  return {};
}

Result<Inventory> inventoryOwnDirectory(const fs::path& directory) {
  // Only three names are allowed, so a listing cut after four entries still
  // shows a foreign one whenever there is any.
  auto listed = files::windowsVolume().readDirectory(base::fromPath(directory), kOwnedEntryLimit);
  if (!listed) return std::unexpected(listed.error());
  Inventory inventory;
  for (const files::DirectoryEntry& entry : *listed) {
    if (!ownedEntryName(entry.name)) return failWith(message::kForeignEntries);
    // The listing's own bit as well: Wine shows a link only there.
    if (!regularAttributes(entry.info.attributes)) return failWith(message::kRegularFileRequired);
    const fs::path path = directory / base::toPath(entry.name);
    if (auto ok = checkRegular(path); !ok) return std::unexpected(ok.error());
    auto digest = digestBounded(path, kMaxOwnedEntryBytes);
    if (!digest) return std::unexpected(digest.error());
    inventory[entry.name] = std::move(*digest);
  }
  if (!inventory.contains(std::string(kClientFile))) return failWith(message::kClientMissing);
  return inventory;
}

Status verifyInventory(const fs::path& directory, const Inventory& expected) {
  auto inventory = inventoryOwnDirectory(directory);
  if (!inventory) return failWith(message::kOldInventoryChanged);
  return compareInventory(*inventory, expected);
}

Status swapOwned(const fs::path& target, const fs::path& candidate, const fs::path& backup,
                 const Inventory& old, const Release& release, Renames& renames) {
  if (auto ok = verifyInventory(target, old); !ok) return ok;
  if (auto ok = verifyPair(candidate, release); !ok) return ok;
  if (nameTaken(backup)) return failWith(message::kBackupExists);
  if (auto ok = renames.move(target, backup); !ok) return ok;
  auto placed = renames.move(candidate, target);
  if (placed) return {};
  if (renames.move(backup, target)) return placed;  // the old program is back in place
  return failWith(message::kSwapNeedsReview);
}

Status rollbackOwned(const fs::path& target, const fs::path& backup, const Inventory& old,
                     const Release& release, Renames& renames) {
  if (auto ok = verifyInventory(backup, old); !ok) return ok;
  if (auto ok = verifyPair(target, release); !ok) return ok;
  const fs::path failed = besidePath(target, "failed", storage::randomID());
  if (auto ok = renames.move(target, failed); !ok) return ok;
  auto restored = renames.move(backup, target);
  if (!restored) (void)renames.move(failed, target);  // best effort; the backup stays for review
  return restored;
}

}  // namespace velkoran::release
