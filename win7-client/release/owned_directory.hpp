// The owned program directory: a folder holding nothing but the program's own
// files, its inventory, the extraction of a verified release archive into a
// fresh candidate folder, and the two folder moves that swap a candidate in and
// put the previous program back. No program file is ever edited in place.
//
// The checks that need no file system live in owned_directory.cpp and are
// tested natively; the functions marked "Windows" are defined in
// owned_directory_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/release/manifest.hpp"
#include "win7-client/release/zip_archive.hpp"

namespace velkoran::release {

inline constexpr std::string_view kEnvelopeFile = "release-signed.json";
// Any entry of an owned directory is read whole up to this size.
inline constexpr std::size_t kMaxOwnedEntryBytes = 67'108'864;

namespace message {
inline constexpr std::string_view kArchiveMismatch = "archive hash mismatch";
inline constexpr std::string_view kZipInventory = "zip inventory";
inline constexpr std::string_view kZipEntryRejected = "zip entry rejected";
inline constexpr std::string_view kZipBytesChanged = "zip bytes changed";
inline constexpr std::string_view kAppBytesChanged = "app bytes changed";
inline constexpr std::string_view kForeignEntries =
    "В папке клиента есть посторонние файлы; автоматическое обновление остановлено";
inline constexpr std::string_view kClientMissing = "installed client missing";
inline constexpr std::string_view kOldInventoryChanged = "old app inventory changed";
inline constexpr std::string_view kOldAppChanged = "old app changed";
inline constexpr std::string_view kBackupExists = "backup already exists";
inline constexpr std::string_view kSwapNeedsReview = "swap failed; backup requires review";
inline constexpr std::string_view kRegularFileRequired = "regular file required";
inline constexpr std::string_view kFileTooLarge = "file too large";
}  // namespace message

// Entry name → size and SHA-256, covering every entry of an owned directory.
using Inventory = std::map<std::string, ReleaseFile>;

// --- Portable checks -------------------------------------------------------

// One of the three names an owned directory may hold.
bool ownedEntryName(std::string_view name);

// The archive is exactly the release's Size bytes with its SHA, opens as a
// ZIP ("zip: ..." unchanged) and lists exactly two entries. Everything that is
// decided before the destination is created. The result borrows `archive`.
Result<ZipArchive> openReleaseArchive(std::string_view archive, const Release& release);

// The entry at `index` may be extracted: an exact program file name (no
// folder part) named in the release, not repeating an earlier entry in any
// letter case, a regular file, declaring the release's size. Otherwise
// "zip entry rejected".
Status checkReleaseEntry(const ZipArchive& archive, std::size_t index, const Release& release);

// The entry's bytes, read at most one byte past the release's size, exactly
// that size with the release's SHA-256; otherwise "zip bytes changed".
// Call after checkReleaseEntry.
Result<std::string> readReleaseEntry(const ZipArchive& archive, std::size_t index,
                                     const Release& release);

// A taken inventory against the recorded one: another number of entries is
// "old app inventory changed", a missing or different entry "old app changed".
Status compareInventory(const Inventory& actual, const Inventory& expected);

// `target` + ".before-" + id, ".failed-" + id, ".candidate-" + id.
std::filesystem::path besidePath(const std::filesystem::path& target, std::string_view kind,
                                 std::string_view id);

// --- Windows ---------------------------------------------------------------

// The path itself, not followed, is a regular file on a disk (no directory,
// link or other reparse point, no device); otherwise "regular file required".
Status checkRegular(const std::filesystem::path& path);

// At most limit + 1 bytes are read; a longer file or any read failure is
// "file too large". Links are not followed.
Result<std::string> readBounded(const std::filesystem::path& path, std::size_t limit);

// Size and SHA-256 of a file of at most `limit` bytes, hashed as it is read:
// the same as reading it whole, without holding it ("file too large" otherwise,
// also for a read error). Links are not followed.
Result<ReleaseFile> digestBounded(const std::filesystem::path& path, std::size_t limit);

// Creates the file exclusively (an existing one fails with kExists), writes,
// flushes to disk and closes; the close error counts when the rest succeeded.
// The file takes its folder's inherited ACL: the owned directories live in the
// user's private LOCALAPPDATA, which is what "owner only" means on Windows.
Status writeFresh(const std::filesystem::path& path, std::string_view bytes);

// Extracts the verified release archive into `destination`, which must not
// exist; nothing is written elsewhere and no path comes from the archive.
// Ends with VerifyPair on what was written.
Status extractRelease(std::string_view archive, const std::filesystem::path& destination,
                      const Release& release);

// Each of the release's files is a regular file in `directory` with exactly
// its size and SHA-256.
Status verifyPair(const std::filesystem::path& directory, const Release& release);

Result<Inventory> inventoryOwnDirectory(const std::filesystem::path& directory);
Status verifyInventory(const std::filesystem::path& directory, const Inventory& expected);

// The folder renames of the swap and the rollback, so that tests can refuse
// the ones that Windows rarely refuses and Wine never does.
class Renames {
 public:
  virtual ~Renames() = default;
  // Renames on the same volume; a name in the way stays and the move fails.
  virtual Status move(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// MoveFileExW, neither replacing nor copying.
Renames& windowsRenames();

// Puts `candidate` in place of `target`, which moves to `backup`. A failed
// move of the candidate renames the old program back and returns that error;
// when that fails too, "swap failed; backup requires review".
Status swapOwned(const std::filesystem::path& target, const std::filesystem::path& candidate,
                 const std::filesystem::path& backup, const Inventory& old, const Release& release,
                 Renames& renames = windowsRenames());

// Moves what stands at `target` aside to target.failed-<random id> and the
// backup back into place; refused without moving anything unless the backup
// is still exactly `old` and the target exactly the release. A backup that
// does not move back stays for review, and what stood aside returns to `target`.
Status rollbackOwned(const std::filesystem::path& target, const std::filesystem::path& backup,
                     const Inventory& old, const Release& release,
                     Renames& renames = windowsRenames());

}  // namespace velkoran::release
