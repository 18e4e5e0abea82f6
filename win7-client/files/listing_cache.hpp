// Folder listings and tree walks kept between the pages of one listing, so
// that a page costs about the same wherever it falls in a large folder. What
// is kept is served only while the watch made before it was read has been
// told of no change, the folder at its path is still the same one at the
// same version, and it was read for the same account session and root.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win7-client/files/volume.hpp"

namespace velkoran::files {

// What one listing was read for.
struct ListingKey {
  std::string scope;     // the account store and device session
  std::string resource;  // the root's id
  std::string rootPath;
  std::string folder;  // native path of the folder listed or searched
  bool operator==(const ListingKey&) const = default;
};

// A folder's entries, sorted by name.
using FolderListing = std::vector<DirectoryEntry>;

// Every entry a recursive search below one folder can show, and how many
// entries the walk read.
struct TreeWalk {
  struct Found {
    std::string path;  // relative to the root
    std::string name;
    EntryInfo status;
  };
  std::vector<Found> found;  // sorted by path
  std::size_t visited = 0;
};

class ListingCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ListingCache(Volume& volume) : volume_(volume) {}
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // Made before the folder (or tree) is read, so that a change while it is
  // read counts; an empty watch when the system will not watch it.
  VolumeWatch watch(std::string_view folder, bool subtree);

  // What was kept for this key while still good, else null. `folder` is the
  // folder's status now, taken under its pin.
  std::shared_ptr<const FolderListing> folder(const ListingKey& key, const EntryInfo& folder);
  std::shared_ptr<const TreeWalk> tree(const ListingKey& key, const EntryInfo& folder);

  // Keeps what was read with a watch made before it, in place of what was
  // kept before; nothing is kept without a watch. `folder` is the folder's
  // status taken before the watch was made.
  void keep(ListingKey key, const EntryInfo& folder, VolumeWatch watch,
            std::shared_ptr<const FolderListing> listing);
  void keep(ListingKey key, const EntryInfo& folder, VolumeWatch watch,
            std::shared_ptr<const TreeWalk> walk);

  // Drops everything: after a command that changed files, a change of
  // roots, a sign-out.
  void clear();
  // Drops what was last used before `before`, ending its watch: a watch
  // holds its folder open.
  void dropUnusedSince(Clock::time_point before);
  bool empty();

 private:
  template <class Data>
  struct Slot {
    ListingKey key;
    EntryInfo folder;
    VolumeWatch watch;
    std::shared_ptr<const Data> data;
    Clock::time_point used;
  };
  template <class Data>
  std::shared_ptr<const Data> find(Slot<Data>& slot, const ListingKey& key,
                                   const EntryInfo& folder);
  template <class Data>
  void put(Slot<Data>& slot, ListingKey key, const EntryInfo& folder, VolumeWatch watch,
           std::shared_ptr<const Data> data);

  Volume& volume_;
  std::mutex mu_;
  Slot<FolderListing> folder_;
  Slot<TreeWalk> tree_;
};

}  // namespace velkoran::files
