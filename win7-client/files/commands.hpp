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
}  // namespace message

inline constexpr std::size_t kMaxQueryBytes = 200;
inline constexpr std::size_t kMaxCursorBytes = 1024;  // "after" and "destination"
inline constexpr std::size_t kMaxListedEntries = 50000;
inline constexpr std::int64_t kDefaultPageSize = 30;
inline constexpr std::int64_t kMaxPageSize = 200;
inline constexpr std::size_t kMaxPageBytes = 6500;
inline constexpr std::size_t kReadChunk = 4096;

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

  static constexpr auto Fields() {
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

// Runs one command on the store: `arguments` is the JSON text of a FileArgs,
// `commandId` names the command (a trash id, part of temporary names). The
// result is a table of JSON values. The store's lock is held throughout, and
// every pin and open file is released before it returns.
Result<json::Value> run(FileStore& store, std::string_view action, std::string_view arguments,
                        std::string_view commandId);

}  // namespace velkoran::files
