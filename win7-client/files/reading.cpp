// The commands that only read: listing a folder, hashing and reading a file.
#include <algorithm>
#include <array>
#include <utility>

#include "win7-client/base/text.hpp"
#include "win7-client/files/command.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files::detail {
namespace {

// A view of the same memory, not a copy: it is valid only while the buffer lives and is not
// refilled.
std::string_view bytesOf(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The first refused item closes the page for good, so no later, smaller item can slip in behind a
// gap. The cursor moves only with an accepted item: with size 2 and names a, b, c, the page ends
// with "b" as its cursor and the next one starts at c. Exactly two names leave the page complete,
// since only a further item marks it incomplete.
bool Page::add(json::Value item, std::string cursor) {
  if (!complete_) return false;
  // The page size comes from a signed number; cmp_greater_equal compares the values without
  // converting either side.
  if (std::cmp_greater_equal(items_.size(), size_)) return complete_ = false;
  bytes_ += compactSize(item);
  if (bytes_ > kMaxPageBytes) return complete_ = false;
  after_ = std::move(cursor);
  items_.push_back(std::move(item));
  return true;
}

// Moves the items out, so the page is spent afterwards; the && makes the caller say so.
json::Value Page::result() && {
  return json::Value{
      {"items", std::move(items_)}, {"after", std::move(after_)}, {"page_complete", complete_}};
}

// Reads until a read returns 0 bytes, hashing all of it and copying it when a target is given. The
// size is the sum of the bytes read, not a number from the file's status. On an error, whatever
// was already written stays in the target, and the caller has to deal with it.
Result<StreamedBytes> streamBytes(OpenFile& from, OpenFile* into) {
  protocol::Hasher hasher;
  StreamedBytes copied;
  std::array<std::byte, 65536> buffer;
  for (;;) {
    const auto got = from.read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // A write may take only part of the span, so the rest is offered again; without a target the
    // loop body never runs.
    for (auto rest = std::span<const std::byte>(buffer).first(*got); into && !rest.empty();) {
      const auto put = into->write(rest);
      if (!put) return std::unexpected(put.error());
      // Zero bytes written without an error would otherwise repeat this loop forever.
      if (*put == 0) return fail("write " + into->name() + ": nothing was written");
      rest = rest.subspan(*put);
    }
    hasher.update(bytesOf(std::span(buffer).first(*got)));
    copied.size += static_cast<std::int64_t>(*got);
  }
  copied.sha256 = hasher.finish();
  return copied;
}

// The root's path is part of the key next to the resource, and a resource that is not granted
// gives an empty path instead of a null access.
ListingKey Command::listingKey(const std::string& folder) const {
  const FileRoot* root = store_.root(args_.Resource);
  return {store_.ListingScope, args_.Resource, root ? root->Path : std::string(), folder};
}

// Returns the sorted entries, from the cache if the folder's present status still matches what was
// kept. The steps run in the order status, watch, read: a change made while the folder is being
// read then falls under a watch that already exists.
Result<std::shared_ptr<const FolderListing>> Command::folderEntries(const std::string& target) {
  ListingCache* const cache = store_.Listings;
  std::optional<EntryInfo> folder;  // set when what is read can be kept
  // A failed status only turns caching off; the listing itself goes on.
  if (cache)
    if (auto status = store_.Leaf(target)) folder = *status;
  if (folder)
    if (auto kept = cache->folder(listingKey(target), *folder)) return kept;
  auto watch = folder ? cache->watch(target, false) : VolumeWatch();
  // One entry beyond the limit is asked for, so that a full folder can be told from one that is
  // too large.
  auto entries = store_.List(target, kMaxListedEntries + 1);
  if (!entries) return std::unexpected(entries.error());
  // listing() finds its starting point by binary search on the name, which needs exactly this
  // order.
  std::ranges::sort(*entries, {}, &DirectoryEntry::name);
  auto listing = std::make_shared<const FolderListing>(std::move(*entries));
  // An oversized listing is not kept, because listing() refuses it anyway.
  if (folder && listing->size() <= kMaxListedEntries)
    cache->keep(listingKey(target), *folder, std::move(watch), listing);
  return listing;
}

// The pin comes first and stays in pins_, so the trash check and the reading happen while the
// folder is held. Paging works by name, not by position: upper_bound starts after the last name
// given, even if that entry has since disappeared.
Result<json::Value> Command::listing(const std::string& target) {
  if (auto held = pins_.hold(store_.Pin(target)); !held) return std::unexpected(held.error());
  if (auto outside = outsideTrash(target); !outside) return std::unexpected(outside.error());
  const auto listed = folderEntries(target);
  if (!listed) return std::unexpected(listed.error());
  const FolderListing& entries = **listed;
  if (entries.size() > kMaxListedEntries) return refuse(message::kNarrowerSelection);
  const std::int64_t pageSize = args_.Limit == 0 ? kDefaultPageSize : args_.Limit;
  if (pageSize < 1 || pageSize > kMaxPageSize) return refuse(message::kInvalidLimit);

  const auto query = base::toLower(args_.Query);
  Page page(pageSize);
  // The query is the cheap test, so it comes before the entry is looked at on disk.
  for (auto entry = std::ranges::upper_bound(entries, args_.After, {}, &DirectoryEntry::name);
       entry != entries.end(); ++entry) {
    const auto lower = base::toLower(entry->name);
    if (lower.starts_with(kTrashName)) continue;
    if (!query.empty() && lower.find(query) == std::string::npos) continue;
    const auto relative = args_.Path.empty() ? entry->name : args_.Path + "/" + entry->name;
    // The root was checked under the pin dispatch() holds.
    const auto resolved = store_.resolve(args_.Resource, relative, true);
    // Names the path grammar refuses, protected paths, links and vanished entries are skipped
    // silently and take no place on the page. Leaf only decides whether the entry is shown; size
    // and version come from the listing.
    if (!resolved || !store_.Leaf(*resolved)) continue;
    const bool directory = entry->info.directory();
    json::Value item{{"name", entry->name},
                     {"path", relative},
                     {"directory", directory},
                     {"size", directory ? 0 : entry->info.size},
                     {"version", fileVersion(entry->info)}};
    if (!page.add(std::move(item), entry->name)) break;
  }
  return std::move(page).result();
}

// The version is compared after the last byte was read, so a change before or during the hashing
// ends in a refusal instead of a hash that belongs to another version.
Result<json::Value> Command::hash(const std::string& target, const EntryInfo& status) {
  if (status.directory()) return refuse(message::kNotRegularFile);
  auto file = store_.Open(target, 0, 0);
  if (!file) return std::unexpected(file.error());
  const auto opened = file->information();
  // The status was taken by path, before the open; this makes sure the handle refers to the same
  // entry.
  if (!opened || !sameEntry(*opened, status)) return refuse(message::kFileChanged);
  const auto content = streamBytes(*file, nullptr);
  if (!content) return std::unexpected(content.error());
  const auto after = file->information();
  if (!after || fileVersion(*after) != args_.Expected) return refuse(message::kVersionChanged);
  return json::Value{
      {"sha256", content->sha256}, {"size", content->size}, {"version", args_.Expected}};
}

// Returns one chunk and the offset of the next. Each call checks the expected version before and
// after reading, so chunks fetched with the same version belong together.
Result<json::Value> Command::read(const std::string& target, const EntryInfo& status) {
  // An offset equal to the size is allowed: it reads nothing and returns "next" equal to "offset".
  if (status.directory() || args_.Offset < 0 || args_.Offset > status.size)
    return refuse(message::kInvalidRead);
  auto file = store_.Open(target, 0, 0);
  if (!file) return std::unexpected(file.error());
  const auto opened = file->information();
  if (!opened || !sameEntry(*opened, status) || fileVersion(*opened) != args_.Expected)
    return refuse(message::kVersionChanged);
  std::array<std::byte, kReadChunk> buffer;
  const auto got = file->readAt(args_.Offset, buffer);
  if (!got) return std::unexpected(got.error());
  const auto after = file->information();
  if (!after || fileVersion(*after) != args_.Expected) return refuse(message::kVersionChanged);
  const auto chunk = bytesOf(std::span(buffer).first(*got));
  return json::Value{{"data", protocol::encode(chunk)},
                     {"chunk_sha256", protocol::hash(chunk)},
                     {"offset", args_.Offset},
                     {"next", args_.Offset + static_cast<std::int64_t>(*got)},
                     {"size", status.size},
                     {"version", args_.Expected}};
}

}  // namespace velkoran::files::detail
