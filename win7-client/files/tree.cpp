// The two commands that walk a whole folder tree: a folder's copy and the
// recursive search. Both pin every folder while they read it, never follow
// a link, leave the trash out and stop at the same depth.
#include <algorithm>
#include <utility>

#include "win7-client/base/text.hpp"
#include "win7-client/files/command.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files::detail {
namespace {

// Matches the beginning of the name in any letter case, so a name that merely starts with the
// trash name is left out too.
bool trashLike(std::string_view name) {
  return base::toLower(name).starts_with(kTrashName);
}

}  // namespace

// One instance is handed by reference through all levels, so the file limit and the digest cover
// the whole tree and not a single folder.
struct Command::TreeCopy {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  protocol::Hasher digest;  // one line per file, in the order copied
};

// Builds the copy under a part name and renames it at the end, so the destination name never shows
// a half-finished tree. On an error the part folder is left behind.
Result<json::Value> Command::copyTree(const std::string& source, const std::string& destination) {
  // A part folder left by an earlier attempt under this id stays untouched:
  // creating it again fails.
  const auto part = partPath(destination);
  if (auto made = store_.MakeDirectory(part); !made) return std::unexpected(made.error());
  reached("tree.part-created");
  TreeCopy copy;
  if (auto copied = copyLevel(source, part, "", 0, copy); !copied)
    return std::unexpected(copied.error());
  // copyLevel() has returned by now and released its pins; a pinned folder cannot be renamed, so
  // this could not happen any earlier.
  if (auto moved = store_.Move(part, destination, std::nullopt); !moved)
    return std::unexpected(moved.error());
  reached("tree.renamed");
  return json::Value{{"copied", true},
                     {"files", copy.files},
                     {"size", copy.bytes},
                     {"tree_sha256", copy.digest.finish()}};
}

// Copies one folder and calls itself for subfolders. The pins are locals, so while a deep level is
// being read all folders above it stay pinned as well.
Status Command::copyLevel(const std::string& from, const std::string& into,
                          const std::string& relative, int depth, TreeCopy& copy) {
  // The top folder has depth 0, so folders up to kMaxTreeDepth levels below it are copied and the
  // next level refuses the whole copy.
  if (depth > kMaxTreeDepth || copy.files > kMaxCopiedFiles) return refuse(message::kTreeCopyLimit);
  const auto fromPins = store_.Pin(from);
  if (!fromPins) return std::unexpected(fromPins.error());
  // Taken before the listing, so that a change made while the entries are read or copied shows in
  // the comparison at the end.
  const auto before = store_.Leaf(from);
  if (!before) return std::unexpected(before.error());
  const auto intoPins = store_.Pin(into);
  if (!intoPins) return std::unexpected(intoPins.error());
  // Asks for one more than allowed, which tells a folder exactly at the limit from one above it.
  const auto entries = store_.List(from, kMaxCopiedFolderEntries + 1);
  if (!entries) return std::unexpected(entries.error());
  if (entries->size() > kMaxCopiedFolderEntries) return refuse(message::kTreeCopyLimit);

  for (const auto& entry : *entries) {
    // Comes before the protection check, so trash is passed over and cannot make the copy fail. It
    // still counted towards the entry limit above.
    if (trashLike(entry.name)) continue;
    const auto path = joinNativePath(from, entry.name);
    // One protected entry refuses the whole copy; leaving it out silently would report an
    // incomplete tree as copied.
    if (store_.Protected && store_.Protected(path)) return refuse(message::kProtectedTreeCopy);
    const auto status = store_.Leaf(path);
    if (!status) return std::unexpected(status.error());
    const auto copyPath = joinNativePath(into, entry.name);
    // Starts from an empty string, so a file b.txt in folder a becomes "/a/b.txt".
    const auto entryRelative = relative + "/" + entry.name;
    if (status->directory()) {
      if (auto made = store_.MakeDirectory(copyPath); !made) return std::unexpected(made.error());
      if (auto copied = copyLevel(path, copyPath, entryRelative, depth + 1, copy); !copied)
        return copied;
    } else if (auto copied = copyTreeFile(path, copyPath, entryRelative, *status, copy);
               !copied) {
      return copied;
    }
  }

  // Compares this folder itself; each subfolder has made the same comparison in its own call.
  const auto after = store_.Leaf(from);
  if (!after || fileVersion(*after) != fileVersion(*before))
    return refuse(message::kDirectoryChanged);
  return {};
}

Status Command::copyTreeFile(const std::string& from, const std::string& into,
                             const std::string& relative, const EntryInfo& status,
                             TreeCopy& copy) {
  auto source = store_.Open(from, 0, 0);
  if (!source) return std::unexpected(source.error());
  const auto opened = source->information();
  // The file was examined by path and then opened by path, and could have been replaced in
  // between. From here on the handle is what counts.
  if (!opened || !sameEntry(*opened, status)) return refuse(message::kFileChanged);
  auto target = store_.Open(into, kOpenWrite | kOpenCreate | kOpenExclusive, kNewFilePermission);
  if (!target) return std::unexpected(target.error());
  // The results are kept and looked at only after both handles are closed, so a failed copy leaves
  // neither open. The flush is skipped when copying failed, and the copy error is the one
  // reported.
  const auto copied = streamBytes(*source, &*target);
  const auto flushed = copied ? target->flush() : Status{};
  const auto after = source->information();
  source->close();
  target->close();
  if (!copied) return std::unexpected(copied.error());
  if (!flushed) return std::unexpected(flushed.error());
  reached("tree.file-copied");
  // Compares with the status from before the open: a file listed with 100 bytes that yields 120 is
  // refused, as is one whose version moved during the copy.
  if (!after || fileVersion(*after) != fileVersion(status) || copied->size != status.size)
    return refuse(message::kFileChanged);

  // Counted after the copy, so the first file above the limit is already in the part folder when
  // the copy is refused.
  if (++copy.files > kMaxCopiedFiles) return refuse(message::kTreeCopyLimit);
  copy.bytes += copied->size;
  // A line is the path, a null, the file's SHA-256 and a newline. A null cannot occur in a file
  // name, so path and hash stay distinct. Folders add no line, so an empty folder does not change
  // the digest.
  copy.digest.update(relative);
  // The length is given because a view made from the literal alone would stop at the null and be
  // empty.
  copy.digest.update(std::string_view("\0", 1));
  copy.digest.update(copied->sha256);
  copy.digest.update("\n");
  return {};
}

Result<json::Value> Command::searchTree(const std::string& start) {
  // Zero stands for no limit given; a negative one is refused below.
  const std::int64_t pageSize = args_.Limit == 0 ? kDefaultPageSize : args_.Limit;
  if (pageSize < 1 || pageSize > kMaxPageSize) return refuse(message::kInvalidLimit);
  const auto walked = treeWalk(start);
  if (!walked) return std::unexpected(walked.error());
  const TreeWalk& walk = **walked;

  const auto query = base::toLower(args_.Query);
  Page page(pageSize);
  // Resumes strictly behind the last path seen: with a, b and c found and After "b", it starts at
  // c. This holds even if b has since gone, but needs the list sorted by path.
  for (auto found = std::ranges::upper_bound(walk.found, args_.After, {}, &TreeWalk::Found::path);
       found != walk.found.end(); ++found) {
    // Looks for the query in the name, not in the path, so a matching folder does not bring in its
    // contents.
    if (!query.empty() && base::toLower(found->name).find(query) == std::string::npos) continue;
    const bool directory = found->status.directory();
    json::Value item{{"name", found->name},
                     {"path", found->path},
                     {"directory", directory},
                     {"size", directory ? 0 : found->status.size},
                     {"version", fileVersion(found->status)}};
    if (!page.add(std::move(item), found->path)) break;
  }
  auto result = std::move(page).result();
  result["recursive"] = true;
  // Counts the entries listed in the whole walk, trash and non-matching ones included, not those
  // on this page.
  result["visited"] = static_cast<std::int64_t>(walk.visited);
  return result;
}

Result<std::shared_ptr<const TreeWalk>> Command::treeWalk(const std::string& start) {
  ListingCache* const cache = store_.Listings;
  std::optional<EntryInfo> folder;  // set when the walk can be kept
  // If the folder cannot be examined the walk still goes ahead, without the cache, and
  // searchLevel() reports what is wrong.
  if (cache)
    if (auto status = store_.Leaf(start)) folder = *status;
  if (folder) {
    if (auto kept = cache->tree(listingKey(start), *folder)) {
      // Held as a walk holds it, so that a folder that went is refused the same way.
      if (auto held = pins_.hold(store_.Pin(start)); !held) return std::unexpected(held.error());
      return kept;
    }
  }
  // Set up before the walk, so that a change made during it is not missed by the kept result.
  auto watch = folder ? cache->watch(start, true) : VolumeWatch();
  TreeWalk walk;
  if (auto searched = searchLevel(start, args_.Path, 0, walk); !searched)
    return std::unexpected(searched.error());
  // searchLevel() adds a folder after its contents, while the paging in searchTree() searches by
  // path order.
  std::ranges::sort(walk.found, {}, &TreeWalk::Found::path);
  // Shared and constant, so a page being built keeps its walk alive even if the idle timer drops
  // it from the cache meanwhile.
  auto kept = std::make_shared<const TreeWalk>(std::move(walk));
  if (folder) cache->keep(listingKey(start), *folder, std::move(watch), kept);
  return kept;
}

// Collects entries below one folder. Going over a limit, or a folder that cannot be pinned or
// listed, ends the whole search; a single entry that cannot be resolved or examined is just left
// out.
Status Command::searchLevel(const std::string& folder, const std::string& relative, int depth,
                            TreeWalk& walk) {
  if (depth > kMaxTreeDepth) return refuse(message::kSearchDepthLimit);
  const auto pins = store_.Pin(folder);
  if (!pins) return std::unexpected(pins.error());
  const auto entries = store_.List(folder, kMaxSearchedEntries + 1);
  if (!entries) return std::unexpected(entries.error());
  // Adds up over all levels, before trash is filtered out. Since one listing may return a single
  // entry above the limit, one oversized folder is enough to refuse.
  walk.visited += entries->size();
  if (walk.visited > kMaxSearchedEntries) return refuse(message::kNarrowerScope);

  for (const auto& entry : *entries) {
    if (trashLike(entry.name)) continue;
    auto path = relative.empty() ? entry.name : relative + "/" + entry.name;
    // The root was checked under the pin dispatch() holds.
    const auto resolved = store_.resolve(args_.Resource, path, true);
    if (!resolved) continue;
    const auto status = store_.Leaf(*resolved);
    if (!status) continue;
    if (status->directory())
      if (auto searched = searchLevel(*resolved, path, depth + 1, walk); !searched)
        return searched;
    // The path is moved away here, so this has to follow the recursion, which still needs it.
    walk.found.push_back({std::move(path), entry.name, *status});
  }
  return {};
}

}  // namespace velkoran::files::detail
