/*
 * Holds at most one folder listing and one tree walk, each in a slot with its key, the folder's
 * status and a watch. A reader makes the watch first, reads, then hands both to keep, which drops
 * the result if the watch was told meanwhile. A later lookup checks key, status and watch again
 * before it serves the slot. One mutex guards both slots, while the data goes out as shared
 * constant data that outlives its slot.
 */
#include "win7-client/files/listing_cache.hpp"

#include <utility>

namespace velkoran::files {
namespace {

// The same folder object at the same version: a folder put in its place, or
// one whose write time or attributes moved, is another listing.
bool sameFolder(const EntryInfo& a, const EntryInfo& b) {
  return a.volumeSerial == b.volumeSerial && a.fileIndex == b.fileIndex &&
         a.attributes == b.attributes && a.lastWrite == b.lastWrite;
}

}  // namespace

VolumeWatch ListingCache::watch(std::string_view folder, bool subtree) {
  auto made = volume_.watch(folder, subtree);
  return made ? VolumeWatch(volume_, *made) : VolumeWatch();
}

template <class Data>
std::shared_ptr<const Data> ListingCache::find(Slot<Data>& slot, const ListingKey& key,
                                               const EntryInfo& folder) {
  std::lock_guard lock(mu_);
  if (!slot.data) return nullptr;
  if (!(slot.key == key) || !sameFolder(slot.folder, folder) || told(slot.watch)) {
    // A different key leaves the slot alone, since its listing may still be good for the reader it
    // belongs to.
    if (slot.key == key) slot = {};  // stale for good
    return nullptr;
  }
  slot.used = Clock::now();
  return slot.data;
}

template <class Data>
void ListingCache::put(Slot<Data>& slot, ListingKey key, const EntryInfo& folder, VolumeWatch watch,
                       std::shared_ptr<const Data> data) {
  // A change during the read makes the result doubtful, so the slot keeps what it had.
  if (told(watch)) return;
  Slot<Data> kept{std::move(key), folder, std::move(watch), std::move(data), Clock::now()};
  std::lock_guard lock(mu_);
  // The old content ends up in kept, which was declared before the lock and so is destroyed after
  // it. The old watch therefore ends without the mutex held.
  std::swap(slot, kept);
}

std::shared_ptr<const FolderListing> ListingCache::folder(const ListingKey& key,
                                                          const EntryInfo& folder) {
  return find(folder_, key, folder);
}

std::shared_ptr<const TreeWalk> ListingCache::tree(const ListingKey& key, const EntryInfo& folder) {
  return find(tree_, key, folder);
}

void ListingCache::keep(ListingKey key, const EntryInfo& folder, VolumeWatch watch,
                        std::shared_ptr<const FolderListing> listing) {
  put(folder_, std::move(key), folder, std::move(watch), std::move(listing));
}

void ListingCache::keep(ListingKey key, const EntryInfo& folder, VolumeWatch watch,
                        std::shared_ptr<const TreeWalk> walk) {
  put(tree_, std::move(key), folder, std::move(watch), std::move(walk));
}

void ListingCache::clear() {
  std::lock_guard lock(mu_);
  folder_ = {};
  tree_ = {};
}

void ListingCache::dropUnusedSince(Clock::time_point before) {
  std::lock_guard lock(mu_);
  // The two slots age separately, so paging through a listing does not keep an unused tree walk
  // alive.
  if (folder_.data && folder_.used < before) folder_ = {};
  if (tree_.data && tree_.used < before) tree_ = {};
}

bool ListingCache::empty() {
  std::lock_guard lock(mu_);
  return !folder_.data && !tree_.data;
}

}  // namespace velkoran::files
