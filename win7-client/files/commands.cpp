/*
 * Answers read-only file commands with JSON: naming the roots, listing or searching one folder,
 * and giving a file's status, hash or a chunk of its bytes. The entry point locks the store,
 * parses and checks the arguments, then hands them to a command object that lives for one call.
 * That object pins the roots involved, resolves the path and picks a handler. Status and listing
 * replies carry a version, which a later hash or read must send back as the expected one. Failures
 * travel back as error results, and the pins go before the lock is released.
 */
#include "win7-client/files/commands.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "security/core/desktop.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace {

// The result converts to whatever Result type the caller returns, so one helper serves them all.
std::unexpected<Error> refuse(std::string_view code) {
  return fail(std::string(code));
}

// Pins of one command, released innermost first when the command ends.
class HeldPins {
 public:
  HeldPins() = default;
  HeldPins(const HeldPins&) = delete;
  HeldPins& operator=(const HeldPins&) = delete;
  // A vector does not promise the order in which it destroys its elements, so the pins are popped
  // from the back: a parent folder's pin goes before its root's.
  ~HeldPins() {
    while (!pins_.empty()) pins_.pop_back();
  }
  // A failed pin adds nothing and passes its error on; pins held earlier stay until destruction.
  Status hold(Result<Pins> pins) {
    if (!pins) return std::unexpected(pins.error());
    pins_.push_back(std::move(*pins));
    return {};
  }

 private:
  std::vector<Pins> pins_;
};

// Compares identity, not content: an edited file still matches, so callers check the version
// separately.
bool sameEntry(const EntryInfo& a, const EntryInfo& b) {
  return a.volumeSerial == b.volumeSerial && a.fileIndex == b.fileIndex;
}

// The view borrows the buffer and is valid only while those bytes stay in place.
std::string_view bytesOf(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Keeps references and views to the caller's store, action and arguments, so it must not outlive
// them.
class Command {
 public:
  Command(FileStore& store, std::string_view action, const FileArgs& args)
      : store_(store), action_(action), args_(args) {}

  Result<json::Value> dispatch();

 private:
  Result<json::Value> listing(const std::string& target);
  Result<json::Value> hash(const std::string& target, const EntryInfo& status);
  Result<json::Value> read(const std::string& target, const EntryInfo& status);

  FileStore& store_;
  std::string_view action_;
  const FileArgs& args_;
  HeldPins pins_;
};

Result<json::Value> Command::dispatch() {
  for (const auto& root : store_.Roots) {
    // One pass over the roots pins a root once even when source and destination name the same one.
    if (root.ID != args_.Resource && root.ID != args_.DestinationResource) continue;
    if (auto held = pins_.hold(store_.Pin(root.Path)); !held) return std::unexpected(held.error());
    if (store_.ValidateRoot)
      if (auto valid = store_.ValidateRoot(root); !valid) return std::unexpected(valid.error());
  }
  const auto target = store_.resolve(args_.Resource, args_.Path);
  if (!target) return std::unexpected(target.error());

  if (action_ == "file.restore") return refuse(message::kUnsupportedAction);
  if (action_ == "file.search" && args_.Recursive) return refuse(message::kUnsupportedAction);
  // Listing leaves before the parent is pinned because it pins the target folder itself.
  if (action_ == "file.list" || action_ == "file.search") return listing(*target);

  // Taken before the status is read, so the lookup and the later open both happen under the pin.
  if (auto held = pins_.hold(store_.pinParent(*target)); !held)
    return std::unexpected(held.error());
  if (action_ == "file.mkdir" || action_ == "file.write")
    return refuse(message::kUnsupportedAction);
  const auto status = store_.Leaf(*target);
  if (!status) return std::unexpected(status.error());
  if (action_ == "file.stat")
    return json::Value{{"directory", status->directory()},
                       {"size", status->directory() ? 0 : status->size},
                       {"version", fileVersion(*status)}};
  // Status is answered above without a version, since that is where a caller gets one. From here
  // on an empty or outdated version is refused, even for an action that would be unsupported
  // anyway.
  if (args_.Expected.empty() || args_.Expected != fileVersion(*status))
    return refuse(message::kVersionChanged);
  if (action_ == "file.hash") return hash(*target, *status);
  if (action_ == "file.read") return read(*target, *status);
  return refuse(message::kUnsupportedAction);
}

Result<json::Value> Command::listing(const std::string& target) {
  if (auto held = pins_.hold(store_.Pin(target)); !held) return std::unexpected(held.error());
  // Asking for one entry more than allowed tells a folder exactly at the limit from one beyond it.
  auto entries = store_.List(target, kMaxListedEntries + 1);
  if (!entries) return std::unexpected(entries.error());
  if (entries->size() > kMaxListedEntries) return refuse(message::kNarrowerSelection);
  // The cursor is a name, so paging relies on this order agreeing with the comparison against it
  // below.
  std::ranges::sort(*entries, {}, &DirectoryEntry::name);
  const std::int64_t pageSize = args_.Limit == 0 ? kDefaultPageSize : args_.Limit;
  if (pageSize < 1 || pageSize > kMaxPageSize) return refuse(message::kInvalidLimit);

  const auto query = text::toLower(args_.Query);
  auto items = json::Value::array();
  std::string after;
  std::size_t pageBytes = 0;
  bool complete = true;
  for (const auto& entry : *entries) {
    // An empty cursor skips nothing, as any non-empty name sorts after it.
    if (entry.name <= args_.After) continue;
    const auto lower = text::toLower(entry.name);
    if (lower.starts_with(kTrashName)) continue;
    const auto relative = args_.Path.empty() ? entry.name : args_.Path + "/" + entry.name;
    const auto resolved = store_.resolve(args_.Resource, relative);
    // An entry that cannot be resolved or looked up is left out instead of failing the whole
    // listing.
    if (!resolved || !store_.Leaf(*resolved)) continue;
    if (!query.empty() && lower.find(query) == std::string::npos) continue;
    // Tested after the filters, so the page is incomplete only if another matching entry exists.
    // With a limit of 2 and matches a, b, c, the first page ends with cursor b, incomplete; the
    // next returns c, complete. With only a and b, the first page is already complete.
    if (std::cmp_greater_equal(items.size(), pageSize)) {
      complete = false;
      break;
    }
    const bool directory = entry.info.directory();
    json::Value item{{"name", entry.name},
                     {"path", relative},
                     {"directory", directory},
                     {"size", directory ? 0 : entry.info.size},
                     {"version", fileVersion(entry.info)}};
    pageBytes += compactSize(item);
    // The item that overflows is dropped and the cursor stays on the last one taken, so the next
    // page starts with it.
    if (pageBytes > kMaxPageBytes) {
      complete = false;
      break;
    }
    after = entry.name;
    items.push_back(std::move(item));
  }
  return json::Value{{"items", std::move(items)}, {"after", after}, {"page_complete", complete}};
}

Result<json::Value> Command::hash(const std::string& target, const EntryInfo& status) {
  if (status.directory()) return refuse(message::kNotRegularFile);
  auto file = store_.Open(target, 0, 0);
  if (!file) return std::unexpected(file.error());
  const auto opened = file->information();
  // The name may have come to mean another file between the lookup and the open.
  if (!opened || !sameEntry(*opened, status)) return refuse(message::kFileChanged);
  protocol::Hasher hasher;
  std::int64_t size = 0;
  std::array<std::byte, 65536> buffer;
  for (;;) {
    const auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    hasher.Update(bytesOf(std::span(buffer).first(*got)));
    size += static_cast<std::int64_t>(*got);
  }
  // Checked once the last byte is read, so the digest is returned only if the file still has the
  // expected version.
  const auto after = file->information();
  if (!after || fileVersion(*after) != args_.Expected) return refuse(message::kVersionChanged);
  return json::Value{{"sha256", hasher.Finish()}, {"size", size}, {"version", args_.Expected}};
}

Result<json::Value> Command::read(const std::string& target, const EntryInfo& status) {
  // An offset equal to the size is accepted, so a caller may ask at the very end.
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
  return json::Value{{"data", protocol::Encode(chunk)},
                     {"chunk_sha256", protocol::Hash(chunk)},
                     {"offset", args_.Offset},
                     {"next", args_.Offset + static_cast<std::int64_t>(*got)},
                     {"size", status.size},
                     {"version", args_.Expected}};
}

}  // namespace

// Measures the serialized text of one item, without the separators or the object around the page.
std::size_t compactSize(const json::Value& value) {
  std::string text;
  json::AppendValue(text, value);
  return text.size();
}

Result<json::Value> run(FileStore& store, std::string_view action, std::string_view arguments,
                        std::string_view /*commandId*/) {
  // Held until return, so commands on one store run one at a time.
  std::lock_guard lock(store.mu);

  FileArgs args;
  if (!json::Strict(arguments, args)) return refuse(message::kInvalidArguments);
  if (args.Query.size() > kMaxQueryBytes || args.After.size() > kMaxCursorBytes ||
      args.Destination.size() > kMaxCursorBytes)
    return refuse(message::kQueryTooLarge);

  // An action without a category is denied, as is everything when the store has no permission
  // callback. Copying also needs the read permission.
  const auto category = desktop::DesktopCategory(action, arguments);
  if (category.empty() || !store.Allowed || !store.Allowed(category) ||
      (action == "file.copy" && !store.Allowed("files_read")))
    return refuse(message::kPermissionDenied);

  if (action == "file.resources") {
    auto resources = json::Value::array();
    for (const auto& root : store.Roots)
      resources.push_back(json::Value{{"id", root.ID}, {"name", root.Name}});
    return json::Value{{"resources", std::move(resources)}};
  }

  // Naming the roots needs none of these callbacks, so it is answered first. Root validation is
  // optional and is tested where it is used.
  if (!store.Pin || !store.Open || !store.Move || !store.Leaf || !store.List)
    return refuse(message::kGuardUnavailable);
  return Command(store, action, args).dispatch();
}

}  // namespace velkoran::files
