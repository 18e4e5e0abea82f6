// The one entry point of every file command, from a peer or from the Files
// tab: strict arguments, limits, permission, guard, roots, the target's path,
// then the command. The commands that only read are answered here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "security/core/record.hpp"
#include "win7-client/files/roots.hpp"

namespace velkoran::files {

namespace message {
inline constexpr std::string_view kInvalidArguments = "invalid_file_arguments";
inline constexpr std::string_view kQueryTooLarge = "file_query_too_large";
inline constexpr std::string_view kPermissionDenied = "local_file_permission_denied";
inline constexpr std::string_view kNarrowerSelection = "directory_requires_narrower_selection";
inline constexpr std::string_view kInvalidLimit = "invalid_file_limit";
inline constexpr std::string_view kNotRegularFile = "not_regular_file";
inline constexpr std::string_view kFileChanged = "file_changed";
inline constexpr std::string_view kInvalidRead = "invalid_file_read";
inline constexpr std::string_view kUnsupportedAction = "unsupported_file_action";
inline constexpr std::string_view kRootMutation = "root_mutation_denied";
inline constexpr std::string_view kInvalidWriteTarget = "invalid_write_target";
inline constexpr std::string_view kChunkHashMismatch = "file_chunk_hash_mismatch";
inline constexpr std::string_view kInsideSource = "directory_destination_inside_source";
inline constexpr std::string_view kDestinationExists = "destination_exists";
inline constexpr std::string_view kTrashJournalUnavailable = "trash_journal_unavailable";
inline constexpr std::string_view kTrashCollision = "trash_collision";
inline constexpr std::string_view kRestoreContextMismatch = "restore_context_mismatch";
inline constexpr std::string_view kRestoreJournalMismatch = "restore_journal_mismatch";
inline constexpr std::string_view kInvalidTrashID = "invalid_trash_id";
inline constexpr std::string_view kTreeCopyLimit = "tree_copy_limit_partial_preserved";
inline constexpr std::string_view kProtectedTreeCopy = "protected_tree_copy_denied";
inline constexpr std::string_view kDirectoryChanged = "directory_changed_during_copy";
inline constexpr std::string_view kSearchDepthLimit = "search_depth_limit";
inline constexpr std::string_view kNarrowerScope = "search_requires_narrower_scope";
inline constexpr std::string_view kTrashNotEmptied = "trash_entry_not_emptied";
}  // namespace message

// The Files tab's own commands on the trash of one root, which no peer can
// send: its entries counted and summed up, and the trash emptied.
inline constexpr std::string_view kTrashSummary = "trash.summary";
inline constexpr std::string_view kEmptyTrash = "trash.empty";
// An entry being emptied: its trash id and this. No trash id holds a dot,
// so the name is never taken for one, and its record is no longer offered.
inline constexpr std::string_view kEmptyingSuffix = ".emptying";

inline constexpr std::size_t kMaxQueryBytes = 200;
inline constexpr std::size_t kMaxCursorBytes = 1024;  // "after" and "destination"
inline constexpr std::size_t kMaxListedEntries = 50000;
inline constexpr std::int64_t kDefaultPageSize = 30;
inline constexpr std::int64_t kMaxPageSize = 200;
inline constexpr std::size_t kMaxPageBytes = 6500;
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kWriteChunk = 4096;  // decoded bytes of one "file.write"
inline constexpr std::uint32_t kNewFilePermission = 0600;
inline constexpr int kMaxTreeDepth = 32;
inline constexpr std::size_t kMaxCopiedFolderEntries = 5000;
inline constexpr std::int64_t kMaxCopiedFiles = 5000;
inline constexpr std::size_t kMaxSearchedEntries = 50000;
// A copy is written under the destination's path, this and the command id.
inline constexpr std::string_view kPartInfix = ".velkoran-part-";

// The arguments of every command; every key is optional and left out when empty.
struct FileArgs {
  std::string Resource;
  std::string Path;
  std::string DestinationResource;
  std::string Destination;
  std::string Expected;
  std::int64_t Limit = 0;
  std::string After;
  std::string Query;
  std::int64_t Offset = 0;
  std::string Data;
  std::string SHA;
  std::string TrashID;
  bool Recursive = false;

  static constexpr auto fields() {
    return json::fields(
        json::field("resource", &FileArgs::Resource, json::kOmitEmpty),
        json::field("path", &FileArgs::Path, json::kOmitEmpty),
        json::field("destination_resource", &FileArgs::DestinationResource, json::kOmitEmpty),
        json::field("destination", &FileArgs::Destination, json::kOmitEmpty),
        json::field("expected_version", &FileArgs::Expected, json::kOmitEmpty),
        json::field("limit", &FileArgs::Limit, json::kOmitEmpty),
        json::field("after", &FileArgs::After, json::kOmitEmpty),
        json::field("query", &FileArgs::Query, json::kOmitEmpty),
        json::field("offset", &FileArgs::Offset, json::kOmitEmpty),
        json::field("data", &FileArgs::Data, json::kOmitEmpty),
        json::field("sha256", &FileArgs::SHA, json::kOmitEmpty),
        json::field("trash_id", &FileArgs::TrashID, json::kOmitEmpty),
        json::field("recursive", &FileArgs::Recursive, json::kOmitEmpty));
  }
};

// The byte length of a value's compact text as json::AppendValue writes it,
// the writer every result is sent with.
std::size_t compactSize(const json::Value& value);

// Refuses a command that would change something below a read-only root:
// the target of any changing command (a copy only reads its source) and the
// destination of a move or copy. Run checks it before anything is opened;
// the Files tab before its command is journaled.
Status writable(const FileStore& store, std::string_view action, const FileArgs& args);

// Runs one command on the store: `arguments` is the JSON text of a FileArgs,
// `commandId` names the command (the trash id of a trash, part of the names
// of copies being written; it must be an identifier for either). The
// result is a table of JSON values. The store's lock is held throughout, and
// every pin and open file is released before it returns.
Result<json::Value> run(FileStore& store, std::string_view action, std::string_view arguments,
                        std::string_view commandId);
// The same for arguments already read: `arguments` is their canonical text,
// which a local command journals and which counts against the same limit.
// Only here do the Files tab's own commands run.
Result<json::Value> run(FileStore& store, std::string_view action, const FileArgs& args,
                        std::string_view arguments, std::string_view commandId);

}  // namespace velkoran::files
