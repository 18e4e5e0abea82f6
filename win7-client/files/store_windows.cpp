/*
 * Builds the file engine for one account folder from parts that live for different lengths of
 * time. Each store is made afresh from the roots record on disk, while the guard and the listing
 * cache are created once and shared by the stores built here. Trash records reach the disk through
 * callbacks set on the store. Changing the roots empties the shared cache before the new record is
 * written, and a timer lets go of listings that have fallen idle.
 */
#include "win7-client/files/store_windows.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include "crash_stops.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/files/entry.hpp"
#include "win7-client/files/folder_dialog_windows.hpp"
#include "win7-client/files/volume_windows.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::files {
namespace {

std::string pathOr(const Result<std::filesystem::path>& path) {
  return path ? base::fromPath(*path) : std::string();
}

std::filesystem::path rootsRecord(const std::filesystem::path& accountRoot) {
  return accountRoot / storage::kFileRoots;
}

Result<files::RootsRecord> loadRootsRecord(const std::filesystem::path& accountRoot) {
  files::RootsRecord record;
  if (auto ok = storage::loadRecord(rootsRecord(accountRoot), record); !ok)
    return std::unexpected(ok.error());
  return record;
}

// The id goes into the file name as it stands, which is why the load and remove callbacks check it
// before they come here.
std::filesystem::path trashRecord(const std::filesystem::path& accountRoot,
                                  std::string_view trashId) {
  return accountRoot / storage::kFileTrashDir / base::toPath(std::string(trashId) + ".dpapi");
}

// Kept for the process's whole life: the timer that drops idle listings may
// still run while statics are destroyed at exit.
ListingCache& listingCache() {
  static auto* const cache = new ListingCache(windowsVolume());
  return *cache;
}

// A kept listing holds a watch, and so its folder, open: it is let go once
// nobody has paged through it for this long.
constexpr auto kListingIdle = std::chrono::seconds(30);
// With a check every 10 seconds and a limit of 30, an unused listing goes roughly 30 to 40 seconds
// after its last use.
constexpr DWORD kIdleCheckMs = 10000;

// Runs on a thread of the system's timer pool, so the cache is reached from there as well as from
// the threads that run commands.
void CALLBACK dropIdleListings(void*, BOOLEAN) {
  listingCache().dropUnusedSince(ListingCache::Clock::now() - kListingIdle);
}

// The load result is handed over whole, error included, with the current device id, the same value
// saveFileRoots writes into the record.
std::vector<files::FileRoot> loadRoots(service::Client& client,
                                       const std::filesystem::path& accountRoot) {
  return files::grantedRoots(loadRootsRecord(accountRoot), client.session().deviceId);
}

}  // namespace

const files::NativeGuard& nativeGuard() {
  // Both folders are looked up at the first call and kept, so a later change to either is not seen
  // until the process restarts.
  static const files::NativeGuard guard{
      windowsVolume(), {pathOr(service::profileRoot()), pathOr(service::installedDir())}};
  return guard;
}

std::unique_ptr<files::FileStore> currentFileStore(service::Client& client,
                                                   const std::filesystem::path& accountRoot) {
  auto store = std::make_unique<files::FileStore>();
  store->Roots = loadRoots(client, accountRoot);
  store->Listings = &listingCache();
  // The cache is shared between stores, so the scope names both the account folder and the device
  // session. A Windows file name cannot contain "|", which keeps the two parts distinct.
  store->ListingScope = base::fromPath(accountRoot) + "|" + client.session().deviceId;
  // The grants are asked for at each call, so a change reaches a store already built. A category
  // that is not listed counts as refused. The client is held by reference and must outlive the
  // store.
  store->Allowed = [&client](std::string_view category) {
    const auto grants = client.desktopGrants();
    const auto found = grants.find(std::string(category));
    return found != grants.end() && found->second;
  };
  files::wireNativeGuard(*store, nativeGuard());
  store->SaveTrash = [accountRoot](std::string_view trashId, const files::TrashRecord& record) {
    return storage::saveRecord(trashRecord(accountRoot, trashId), record);
  };
  store->LoadTrash = [accountRoot](std::string_view trashId) -> Result<files::TrashRecord> {
    if (!protocol::isIdentifier(trashId)) return fail(std::string(files::message::kInvalidTrashID));
    files::TrashRecord record;
    if (auto loaded = storage::loadRecord(trashRecord(accountRoot, trashId), record); !loaded)
      return std::unexpected(loaded.error());
    return record;
  };
  store->RemoveTrash = [accountRoot](std::string_view trashId) -> Status {
    if (!protocol::isIdentifier(trashId)) return fail(std::string(files::message::kInvalidTrashID));
    std::error_code ec;
    // A record that is already gone sets no error, so removing it twice succeeds.
    std::filesystem::remove(trashRecord(accountRoot, trashId), ec);
    if (ec) return fail(ErrorKind::kFailure, ec.message());
    return {};
  };
  if constexpr (settings::kCrashStops) store->Reached = base::stopIfAsked;
  return store;
}

void startIdleListingRelease() {
  static std::once_flag started;
  std::call_once(started, [] {
    HANDLE timer = nullptr;
    CreateTimerQueueTimer(&timer, nullptr, dropIdleListings, nullptr, kIdleCheckMs, kIdleCheckMs,
                          WT_EXECUTEDEFAULT);
  });
}

void forgetListings() {
  listingCache().clear();
}

Status saveFileRoots(service::Client& client, const std::filesystem::path& accountRoot,
                     const std::vector<files::FileRoot>& roots) {
  forgetListings();
  return storage::saveRecord(rootsRecord(accountRoot),
                             files::RootsRecord{client.session().deviceId, roots});
}

Result<std::vector<files::RestoreChoice>> readRestoreChoices(
    service::Client& client, const std::filesystem::path& accountRoot) {
  std::error_code ec;
  std::vector<std::string> names;
  // A failure to open the folder or to step through it ends the loop with the error set, and the
  // check below then returns it instead of a partial list.
  for (std::filesystem::directory_iterator it(accountRoot / storage::kFileTrashDir, ec), end;
       !ec && it != end; it.increment(ec))
    names.push_back(base::fromPath(it->path().filename()));
  if (ec) return fail(ErrorKind::kFailure, ec.message());
  const auto store = currentFileStore(client, accountRoot);
  return files::restoreChoices(std::move(names), store->LoadTrash, [](std::string_view stored) {
    std::error_code missing;
    return std::filesystem::exists(base::toPath(stored), missing);
  });
}

Status chooseFileRoot(HWND owner, service::Client& client, const std::filesystem::path& accountRoot) {
  auto chosen = browseForFolder(owner);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return {};
  // The roots are read after the dialog has closed, so the choice is applied to the record as it
  // is then, not as it was when the dialog opened.
  auto roots = files::chooseRoot(nativeGuard(), **chosen, loadRoots(client, accountRoot));
  if (!roots) return std::unexpected(roots.error());
  return saveFileRoots(client, accountRoot, *roots);
}

}  // namespace velkoran::files
