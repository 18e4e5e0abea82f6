// One file command on its way through the engine: the store, the arguments,
// the command id and the pins held until the command ends. Its parts live in
// entry.cpp (checks and dispatch), reading.cpp, changes.cpp and tree.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/files/entry.hpp"
#include "win7-client/files/roots.hpp"

namespace velkoran::files::detail {

inline bool sameEntry(const EntryInfo& a, const EntryInfo& b) {
  return a.volumeSerial == b.volumeSerial && a.fileIndex == b.fileIndex;
}

// Pins of one command, released innermost first when the command ends.
class HeldPins {
 public:
  HeldPins() = default;
  HeldPins(const HeldPins&) = delete;
  HeldPins& operator=(const HeldPins&) = delete;
  ~HeldPins() {
    while (!pins_.empty()) pins_.pop_back();
  }
  Status hold(Result<Pins> pins) {
    if (!pins) return std::unexpected(pins.error());
    pins_.push_back(std::move(*pins));
    return {};
  }

 private:
  std::vector<Pins> pins_;
};

// One page of listing items: at most `size` of them and kMaxPageBytes of
// their compact text, "after" being the cursor of the last one taken.
class Page {
 public:
  explicit Page(std::int64_t size) : size_(size) {}
  // False when the item does not fit; the page is then incomplete.
  bool add(json::Value item, std::string cursor);
  json::Value result() &&;

 private:
  std::int64_t size_;
  json::Value items_ = json::Value::array();
  std::string after_;
  std::size_t bytes_ = 0;
  bool complete_ = true;
};

// The length and SHA-256 of the bytes read.
struct StreamedBytes {
  std::int64_t size = 0;
  std::string sha256;
};

// Reads the rest of `from`, writing it into `into` when given (unflushed).
Result<StreamedBytes> streamBytes(OpenFile& from, OpenFile* into);

class Command {
 public:
  Command(FileStore& store, std::string_view action, const FileArgs& args,
          std::string_view commandId)
      : store_(store), action_(action), args_(args), commandId_(commandId) {}

  Result<json::Value> dispatch();

 private:
  struct TreeCopy;

  // entry.cpp
  Status outsideTrash(const std::string& nativePath) const;
  bool missing(const std::string& nativePath) const;
  std::string partPath(const std::string& destination) const;
  void reached(std::string_view step) const {
    if (store_.Reached) store_.Reached(step);
  }

  // reading.cpp
  ListingKey listingKey(const std::string& folder) const;
  // The folder's entries sorted by name: kept from an earlier page, or read.
  Result<std::shared_ptr<const FolderListing>> folderEntries(const std::string& target);
  Result<json::Value> listing(const std::string& target);
  Result<json::Value> hash(const std::string& target, const EntryInfo& status);
  Result<json::Value> read(const std::string& target, const EntryInfo& status);

  // changes.cpp
  Result<json::Value> makeFolder(const std::string& target);
  Result<json::Value> write(const std::string& target);
  Result<json::Value> change(const std::string& target, const EntryInfo& status);
  Result<json::Value> copyFile(const std::string& target, const std::string& destination,
                               const EntryInfo& status);
  Result<json::Value> trash(const std::string& target, const EntryInfo& status);
  Result<json::Value> restore(const std::string& target);

  // emptying.cpp
  std::string trashFolder() const;
  // The trash's entries by name, its folder pinned; none when it was never made.
  Result<std::vector<DirectoryEntry>> trashEntries();
  Result<json::Value> trashSummary();
  Result<json::Value> emptyTrash();
  // Whether everything below can be removed through the guard, nothing removed yet.
  Status removable(const std::string& path, int depth);
  Status removeTree(const std::string& path, int depth);
  Status forgetRecord(std::string_view trashId);

  // tree.cpp
  Result<json::Value> copyTree(const std::string& source, const std::string& destination);
  Status copyLevel(const std::string& from, const std::string& into, const std::string& relative,
                   int depth, TreeCopy& copy);
  Status copyTreeFile(const std::string& from, const std::string& into,
                      const std::string& relative, const EntryInfo& status, TreeCopy& copy);
  Result<json::Value> searchTree(const std::string& start);
  // Every entry below the folder a search can show: kept, or walked.
  Result<std::shared_ptr<const TreeWalk>> treeWalk(const std::string& start);
  Status searchLevel(const std::string& folder, const std::string& relative, int depth,
                     TreeWalk& walk);

  FileStore& store_;
  std::string_view action_;
  const FileArgs& args_;
  std::string_view commandId_;
  HeldPins pins_;
};

}  // namespace velkoran::files::detail
