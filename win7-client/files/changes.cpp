// The commands that change files. Nothing is overwritten, truncated or
// deleted: new entries are created exclusively, appends name the version the
// caller saw, copies are written under a part name and renamed into place,
// and a trashed entry moves into its root's trash with a record to undo it.
#include <exception>

#include "win7-client/files/command.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files::detail {
namespace {

constexpr std::uint32_t kCreateNewFile = kOpenWrite | kOpenCreate | kOpenExclusive;

// A write may take fewer bytes than offered, so the loop goes on with the rest; a count of 0
// becomes an error, as the loop would otherwise never end.
Status writeAll(OpenFile& file, std::string_view bytes) {
  auto rest = std::as_bytes(std::span(bytes));
  while (!rest.empty()) {
    const auto put = file.write(rest);
    if (!put) return std::unexpected(put.error());
    if (*put == 0) return fail("write " + file.name() + ": nothing was written");
    rest = rest.subspan(*put);
  }
  return {};
}

// A part file being written: removed by name when the command ends, unless
// it was renamed into place. Declared before the part file's handle, so the
// handle is closed before the removal. A command cut short by an exception
// is a crash to this program, which leaves the part file as a crash would.
class PartFile {
 public:
  explicit PartFile(const FileStore& store) : store_(store) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    // The count rises while an exception unwinds the stack, so a value above the one taken at
    // construction means the command was cut short. An empty path means there is nothing to
    // remove.
    if (!path_.empty() && std::uncaught_exceptions() == unwinding_)
      (void)store_.RemoveFile(path_);
  }
  void created(std::string path) { path_ = std::move(path); }
  void renamed() { path_.clear(); }

 private:
  const FileStore& store_;
  std::string path_;
  int unwinding_ = std::uncaught_exceptions();
};

}  // namespace

Result<json::Value> Command::makeFolder(const std::string& target) {
  // An empty path stands for the root itself, which the commands here refuse to create, move or
  // trash.
  if (args_.Path.empty()) return refuse(message::kRootMutation);
  if (auto made = store_.MakeDirectory(target); !made) return std::unexpected(made.error());
  reached("mkdir.created");
  return json::Value{{"created", true}, {"path", args_.Path}};
}

// Writes one chunk per call. Offset 0 creates the file, a larger offset appends to it: after 5
// bytes at offset 0, the next call passes Offset 5 and, as Expected, the version returned by the
// first. A target that already exists fails at offset 0, because the creation is exclusive.
Result<json::Value> Command::write(const std::string& target) {
  if (args_.Path.empty() || args_.Offset < 0) return refuse(message::kInvalidWriteTarget);
  const auto chunk = protocol::decode(args_.Data);
  if (!chunk || chunk->size() > kWriteChunk) return refuse(message::kChunkHashMismatch);
  // The hash is taken over the decoded bytes before the target is touched, so a damaged chunk
  // leaves no file behind.
  const auto digest = protocol::hash(*chunk);
  if (digest != args_.SHA) return refuse(message::kChunkHashMismatch);

  const bool append = args_.Offset > 0;
  if (append) {
    const auto status = store_.Leaf(target);
    if (!status) return std::unexpected(status.error());
    // The offset must equal the current size, so an append can neither leave a gap nor go over
    // bytes already there.
    if (status->directory() || status->size != args_.Offset || args_.Expected.empty() ||
        fileVersion(*status) != args_.Expected)
      return refuse(message::kVersionChanged);
  }
  auto file = store_.Open(target, append ? kOpenWrite : kCreateNewFile, kNewFilePermission);
  if (!file) return std::unexpected(file.error());
  const auto opened = file->information();
  if (!opened) return std::unexpected(opened.error());
  if (append) {
    // The entry may have changed between the lookup by name and the opening, so the version is
    // compared again on the open handle, before the first byte is written.
    if (fileVersion(*opened) != args_.Expected) return refuse(message::kVersionChanged);
    if (auto moved = file->seek(args_.Offset); !moved) return std::unexpected(moved.error());
  }
  if (auto written = writeAll(*file, *chunk); !written) return std::unexpected(written.error());
  if (auto flushed = file->flush(); !flushed) return std::unexpected(flushed.error());
  reached("write.flushed");
  const auto after = file->information();
  if (!after) return std::unexpected(after.error());
  return json::Value{{"written", static_cast<std::int64_t>(chunk->size())},
                     {"offset", after->size},
                     {"version", fileVersion(*after)},
                     {"chunk_sha256", digest}};
}

// "file.move", "file.copy" and "file.trash" once the target's version was checked.
Result<json::Value> Command::change(const std::string& target, const EntryInfo& status) {
  if (args_.Path.empty()) return refuse(message::kRootMutation);
  if (status.directory() && store_.ProtectedTree) {
    // Under its short name a folder holding the profile does not look like it.
    const auto canonical = store_.Canonical ? store_.Canonical(target) : Result<std::string>(target);
    // A failed lookup of the canonical name counts as protected, so a folder that cannot be
    // resolved is not moved, copied or trashed.
    if (!canonical || store_.ProtectedTree(target) || store_.ProtectedTree(*canonical))
      return refuse(message::kProtectedTreeMutation);
  }
  if (action_ == "file.trash") return trash(target, status);

  const auto destination = store_.resolve(args_.DestinationResource, args_.Destination);
  if (!destination) return std::unexpected(destination.error());
  if (args_.Destination.empty()) return refuse(message::kRootMutation);
  if (auto outside = outsideTrash(*destination); !outside) return std::unexpected(outside.error());
  if (auto held = pins_.hold(store_.pinParent(*destination)); !held)
    return std::unexpected(held.error());
  // Asked a second time with the parent pinned, so the answer that counts is the one given under
  // the pin.
  if (auto outside = outsideTrash(*destination); !outside) return std::unexpected(outside.error());
  if (status.directory()) {
    auto canonical = [this](const std::string& path) -> Result<std::string> {
      if (store_.Canonical) return store_.Canonical(path);
      return path;
    };
    const auto source = canonical(target);
    if (!source) return std::unexpected(source.error());
    // The destination need not exist yet, so its parent is resolved and the last element put back
    // on.
    const auto folder = canonical(parentNativePath(*destination));
    if (!folder) return std::unexpected(folder.error());
    const auto from = foldedNativePath(*source);
    const auto into = foldedNativePath(joinNativePath(*folder, lastNativeElement(*destination)));
    // The added backslash keeps siblings apart: for the source a\b, the destination a\b\c is
    // refused while a\bc is allowed.
    if (into == from || into.starts_with(from + "\\")) return refuse(message::kInsideSource);
  }
  if (!missing(*destination)) return refuse(message::kDestinationExists);

  if (action_ == "file.move") {
    if (auto moved = store_.Move(target, *destination, status); !moved)
      return std::unexpected(moved.error());
    reached("move.renamed");
    return json::Value{{"moved", true}, {"destination", args_.Destination}};
  }
  if (!protocol::isIdentifier(commandId_)) return refuse(message::kInvalidArguments);
  if (status.directory()) return copyTree(target, *destination);
  return copyFile(target, *destination, status);
}

Result<json::Value> Command::copyFile(const std::string& target, const std::string& destination,
                                      const EntryInfo& status) {
  auto source = store_.Open(target, 0, 0);
  if (!source) return std::unexpected(source.error());
  const auto opened = source->information();
  // Makes sure the handle refers to the entry whose version was checked, not to one that took its
  // name since.
  if (!opened || !sameEntry(*opened, status)) return refuse(message::kFileChanged);

  const auto part = partPath(destination);
  PartFile cleanup(store_);
  auto copy = store_.Open(part, kCreateNewFile, kNewFilePermission);
  if (!copy) return std::unexpected(copy.error());
  // Registered after the exclusive open has succeeded: if the part name was taken already, that
  // file is not this command's to remove.
  cleanup.created(part);
  const auto copied = streamBytes(*source, &*copy);
  if (!copied) return std::unexpected(copied.error());
  const auto flushed = copy->flush();
  // Closed before the flush result is looked at, so that both the rename and a removal act on a
  // closed file.
  copy->close();
  if (!flushed) return std::unexpected(flushed.error());
  reached("copy.part-flushed");

  // The source could change while it was read, so its version and the number of bytes copied are
  // compared again; on a mismatch the cleanup removes the part file.
  const auto after = source->information();
  if (!after || fileVersion(*after) != args_.Expected || copied->size != status.size)
    return refuse(message::kFileChanged);
  // Another entry may have appeared under the destination name while the bytes were copied.
  if (!missing(destination)) return refuse(message::kDestinationExists);
  if (auto moved = store_.Move(part, destination, std::nullopt); !moved)
    return std::unexpected(moved.error());
  // Called once the move has succeeded; a failed move returns earlier, with the part file still
  // registered for removal.
  cleanup.renamed();
  reached("copy.renamed");
  return json::Value{{"copied", true},
                     {"size", copied->size},
                     {"sha256", copied->sha256},
                     {"destination", args_.Destination}};
}

Result<json::Value> Command::trash(const std::string& target, const EntryInfo& status) {
  if (!protocol::isIdentifier(commandId_) || !store_.SaveTrash)
    return refuse(message::kTrashJournalUnavailable);
  const auto folder = joinNativePath(store_.root(args_.Resource)->Path, kTrashName);
  if (auto made = store_.MakeDirectory(folder); !made && made.error().kind != ErrorKind::kExists)
    return std::unexpected(made.error());
  if (auto held = pins_.hold(store_.Pin(folder)); !held) return std::unexpected(held.error());
  // Entries are stored under the command's identifier, so two files of the same name can lie in
  // the trash together, and a repeated identifier is refused as a collision.
  const auto stored = joinNativePath(folder, commandId_);
  if (!missing(stored)) return refuse(message::kTrashCollision);

  // The record goes first: an entry in the trash always has one.
  const TrashRecord record{args_.Resource, args_.Path, stored};
  if (auto saved = store_.SaveTrash(commandId_, record); !saved)
    return std::unexpected(saved.error());
  reached("trash.record-saved");
  if (auto moved = store_.Move(target, stored, status); !moved)
    return std::unexpected(moved.error());
  reached("trash.moved");
  return json::Value{{"trashed", true}, {"trash_id", commandId_}, {"path", args_.Path}};
}

Result<json::Value> Command::restore(const std::string& target) {
  if (!store_.LoadTrash) return refuse(message::kTrashJournalUnavailable);
  const auto record = store_.LoadTrash(args_.TrashID);
  if (!record) return std::unexpected(record.error());
  if (record->Resource != args_.Resource || record->Path != args_.Path)
    return refuse(message::kRestoreContextMismatch);
  const auto folder = joinNativePath(store_.root(args_.Resource)->Path, kTrashName);
  // The stored path is built again from the identifier and must match the record, so a record
  // cannot make the command move an entry from elsewhere.
  if (!protocol::isIdentifier(args_.TrashID) ||
      record->Stored != joinNativePath(folder, args_.TrashID))
    return refuse(message::kRestoreJournalMismatch);

  if (auto held = pins_.hold(store_.pinParent(target)); !held)
    return std::unexpected(held.error());
  if (auto outside = outsideTrash(target); !outside) return std::unexpected(outside.error());
  // The parents of both ends are pinned before the checks and the move that rely on them.
  if (auto held = pins_.hold(store_.pinParent(record->Stored)); !held)
    return std::unexpected(held.error());
  if (!missing(target)) return refuse(message::kDestinationExists);
  if (const auto stored = store_.Leaf(record->Stored); !stored)
    return std::unexpected(stored.error());
  if (auto moved = store_.Move(record->Stored, target, std::nullopt); !moved)
    return std::unexpected(moved.error());
  reached("restore.moved");
  return json::Value{{"restored", true}, {"path", args_.Path}};
}

}  // namespace velkoran::files::detail
