/*
 * Models a Windows volume in memory: a sorted map from folded path to shared nodes, with tables of
 * drives, short names, open handles and watches beside it. Calls that take a path mostly resolve
 * it through locate first, which follows short names and links, and then look the result up in the
 * map. Calls that take a handle go straight to the node it holds, so they still reach a file that
 * was renamed or removed meanwhile. Changes step a shared clock for write times and fire the
 * watches concerned. Sharing rules are checked against the open handles, and lists of calls,
 * opens, closes, renames and flushes are kept for a test to compare.
 */
#include "win7-client/files/fake_volume_test.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "win7-client/base/text.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace {

using files::NativeHandle;

constexpr std::string_view kNotFoundFile = "The system cannot find the file specified.";
constexpr std::string_view kNotFoundPath = "The system cannot find the path specified.";
constexpr std::string_view kExists = "The file exists.";
constexpr std::string_view kAccessDenied = "Access is denied.";
constexpr std::string_view kSharingViolation =
    "The process cannot access the file because it is being used by another process.";
constexpr std::string_view kAlreadyExists = "Cannot create a file when that file already exists.";
constexpr std::string_view kOtherDrive =
    "The system cannot move the file to a different disk drive.";
constexpr std::string_view kInvalidParameter = "The parameter is incorrect.";
constexpr std::string_view kIncorrectFunction = "Incorrect function.";
constexpr std::string_view kNotADirectory = "The directory name is invalid.";

// Both masks are tested with a bitwise and, so a single bit out of one is enough for an open to
// count as reading or as writing in the sharing and access checks.
constexpr std::uint32_t kReads = files::kGenericRead | files::kListDirectory;
constexpr std::uint32_t kWrites = files::kGenericWrite | 0x2 | 0x4;

std::unexpected<Error> sysError(std::string_view text, ErrorKind kind = ErrorKind::kFailure) {
  return fail(kind, std::string(text));
}

// The form a path has as a key of the map. Spellings that fold alike are one entry, while the
// node's own path keeps the spelling it was made with.
std::string key(std::string_view path) {
  return files::foldedNativePath(path);
}

// Only the first two characters count: "C:\Work\a.txt" gives "c:".
std::string driveKey(std::string_view path) {
  return base::toLower(path.substr(0, 2));
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.ends_with('\\') ? dir + std::string(name) : dir + "\\" + std::string(name);
}

// Strictly below: the added backslash keeps "C:\ab" from counting as inside "C:\a", and a folder
// is not inside itself.
bool inside(const std::string& path, const std::string& dir) {
  return key(path).starts_with(key(dir) + "\\");
}

}  // namespace

FakeVolume::FakeVolume() {
  addDrive("C:", 0x1234abcd);
}

// The root goes into the map directly, because make looks for a parent first and a root has none
// but itself. A drive has to be added before any path on it is used; a network share given here
// changes only what finalPath reports.
void FakeVolume::addDrive(std::string_view letter, std::uint32_t serial,
                          std::string_view networkShare) {
  drives_[driveKey(letter)] = {serial, std::string(networkShare)};
  auto root = std::make_shared<Node>();
  root->kind = Kind::kDirectory;
  root->path = std::string(letter.substr(0, 2)) + "\\";
  root->index = 5;  // the root directory's index on NTFS
  root->serial = serial;
  root->lastWrite = clock_;
  entries_[key(root->path)] = root;
}

// Creates missing parents first, by way of mkdir: with only "C:\" there, "C:\a\b\c.txt" makes
// "C:\a", then "C:\a\b", then the file. The recursion ends at a root that exists, so the drive
// must have been added. The path is taken as written, without following links or short names, and
// an entry already there is a mistake in the test and throws.
std::shared_ptr<FakeVolume::Node> FakeVolume::make(std::string_view path, Kind kind) {
  const auto clean = files::cleanNativePath(path);
  const auto parent = files::parentNativePath(clean);
  if (!entries_.contains(key(parent))) mkdir(parent);
  if (entries_.contains(key(clean))) throw std::logic_error("fake volume: exists: " + clean);
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->path = clean;
  node->index = nextIndex_++;
  node->serial = drives_.at(driveKey(clean)).serial;
  // Stepping the clock on each change gives the new write time a value later than those handed out
  // before, so two changes in a row can be told apart.
  node->lastWrite = clock_ += 10'000'000;
  entries_[key(clean)] = node;
  touchParent(clean);
  return node;
}

// A folder's write time moves whenever an entry is added, removed or renamed in it.
void FakeVolume::touchParent(std::string_view path) {
  // Watches are told even where the parent has no entry or is the path itself.
  notify(path);
  const auto parent = entries_.find(key(files::parentNativePath(path)));
  // A drive's root is its own parent and must not be touched as if it were an entry in itself.
  if (parent != entries_.end() && key(parent->second->path) != key(path))
    parent->second->lastWrite = clock_ += 10'000'000;
}

// With a watch on "c:\a", a change of "c:\a\b.txt" fires it in either mode, one of "c:\a\b\c.txt"
// only if it covers the subtree. Once fired, a watch stays fired until it is given up.
void FakeVolume::notify(std::string_view changedPath) {
  const auto changed = key(changedPath);
  const auto parent = key(files::parentNativePath(changed));
  for (auto& [handle, watch] : watches_)
    if (parent == watch.directory ||
        (watch.subtree && changed.starts_with(watch.directory + "\\")))
      watch.fired = true;
}

void FakeVolume::mkdir(std::string_view path) {
  make(path, Kind::kDirectory);
}

void FakeVolume::addFile(std::string_view path, std::string_view content, bool readOnly) {
  auto node = make(path, Kind::kFile);
  node->data = content;
  node->readOnly = readOnly;
}

// The target has to be a full path with a drive, since locate walks it from that drive's root. It
// need not exist: a dangling link can be made and shows only when it is followed.
void FakeVolume::addJunction(std::string_view path, std::string_view target) {
  make(path, Kind::kJunction)->target = files::cleanNativePath(target);
}

// Whether the link presents itself as a folder is set here and not taken from its target, so the
// two may disagree.
void FakeVolume::addSymlink(std::string_view path, std::string_view target, bool directory) {
  auto node = make(path, Kind::kSymlink);
  node->target = files::cleanNativePath(target);
  node->directoryLink = directory;
}

// Both names lead to one shared node, so content, open handles and the link count are common to
// them. The node's path stays the first name, and that is what finalPath and the recorded lists
// show for either. The link's folder must already exist for locate to reach it.
void FakeVolume::addHardLink(std::string_view existing, std::string_view link) {
  auto node = nodeAt(existing);
  if (node->kind != Kind::kFile) throw std::logic_error("fake volume: hard link to a non-file");
  const auto clean = files::cleanNativePath(link);
  if (entries_.contains(key(clean))) throw std::logic_error("fake volume: exists: " + clean);
  ++node->links;
  entries_[key(clean)] = node;
  notify(clean);
}

// Both paths are full ones. As locate compares after resolving the folders before, the parents in
// shortPath must have their long names: a short name inside "C:\Program Files" is added as
// "C:\Program Files\SUB~1", not below the short name of that folder.
void FakeVolume::addShortName(std::string_view shortPath, std::string_view longPath) {
  shortNames_[key(shortPath)] = files::cleanNativePath(longPath);
}

void FakeVolume::addDevice(std::string_view path) {
  make(path, Kind::kDevice);
}

void FakeVolume::setReadOnly(std::string_view path, bool readOnly) {
  nodeAt(path)->readOnly = readOnly;
  notify(path);
}

void FakeVolume::setContent(std::string_view path, std::string_view content) {
  auto node = nodeAt(path);
  node->data = content;
  node->lastWrite = clock_ += 10'000'000;
  notify(path);
}

// Swaps in a new node that differs in file index and content but keeps size and write time. The
// length must match because the size is taken from the content. Handles opened earlier hold the
// old node and go on reading the old bytes.
void FakeVolume::replaceKeepingVersion(std::string_view path, std::string_view content) {
  const auto old = nodeAt(path);
  if (old->kind != Kind::kFile || content.size() != old->data.size())
    throw std::logic_error("fake volume: only a file of the same length keeps its version");
  auto node = std::make_shared<Node>(*old);
  node->index = nextIndex_++;
  node->data = content;
  entries_[key(old->path)] = std::move(node);
  notify(path);
}

// Only the query through a handle fails from now on; entryStatus and readDirectory still describe
// the entry.
void FakeVolume::breakInformation(std::string_view path) {
  nodeAt(path)->informationFails = true;
}

// The entry can still be opened and read; just the question for its final path is refused.
void FakeVolume::breakFinalPath(std::string_view path) {
  nodeAt(path)->finalPathFails = true;
}

// Fills a folder quickly by inserting nodes without make, so the folder's own write time stays as
// it was. With prefix "f" the eighth file is "f000007"; the padding keeps the map's order the same
// as the numbers' up to six digits.
void FakeVolume::addFiles(std::string_view directory, std::size_t count, std::string_view prefix) {
  const auto dir = nodeAt(directory);
  if (dir->kind != Kind::kDirectory) throw std::logic_error("fake volume: not a directory");
  const auto dirKey = key(dir->path);
  const auto base = dirKey.ends_with('\\') ? dirKey : dirKey + "\\";
  const auto lowerPrefix = base::toLower(prefix);
  char number[24];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(number, sizeof number, "%06zu", i);
    auto node = std::make_shared<Node>();
    node->path = join(dir->path, std::string(prefix) + number);
    node->index = nextIndex_++;
    node->serial = dir->serial;
    node->lastWrite = clock_ += 10'000'000;
    // The key is put together from folded parts instead of folding each full path, so the prefix
    // must fold the same way under toLower as under key.
    auto& slot = entries_[base + lowerPrefix + number];
    if (slot) throw std::logic_error("fake volume: exists: " + node->path);
    // Has to come before the move below, which leaves node empty.
    notify(node->path);
    slot = std::move(node);
  }
}

// With n = 1 the action runs at the end of the next successful read, with n = 3 at the end of the
// third. The bytes of that read are already copied, so what the action changes shows from the
// following read on. Reads that return no bytes count too, and n must be at least 1 for the action
// to run.
void FakeVolume::afterReads(int n, std::function<void()> action) {
  readsLeft_ = n;
  readAction_ = std::move(action);
}

// Runs the action once, just before the first open of this path that the step accepts. The path is
// compared as the caller spells it, folded but not resolved, so an open through a link or a short
// name does not match.
void FakeVolume::beforeOpen(std::string_view path, std::function<bool(const OpenCall&)> step,
                            std::function<void()> action) {
  openKey_ = key(path);
  openStep_ = std::move(step);
  openAction_ = std::move(action);
}

void FakeVolume::countRead() {
  // The action is taken out before it runs, so it can read from the volume, or set up another
  // action, without being started again.
  if (readAction_ && --readsLeft_ == 0) std::exchange(readAction_, nullptr)();
}

// For set-up and checks in a test, where a missing entry is a mistake and throws. A link at the
// end of the path is not followed: the node returned is the link's own.
std::shared_ptr<FakeVolume::Node> FakeVolume::nodeAt(std::string_view path) const {
  auto node = find(path, false);
  if (!node) throw std::logic_error("fake volume: no entry " + std::string(path));
  return node;
}

bool FakeVolume::exists(std::string_view path) const {
  return find(path, false) != nullptr;
}

std::string FakeVolume::content(std::string_view path) const {
  return nodeAt(path)->data;
}

// Walks the path from its drive's root as the object manager would: short
// names stand for their long names, and a link before the last element is
// always followed.
Result<std::string> FakeVolume::locate(std::string_view path, bool followFinal, int depth) const {
  // Depth counts links reached through links, not links side by side in one path. Two links that
  // point at each other end here, with an error that is not of the not-found kind.
  if (depth > 8) return sysError("The name of the file cannot be resolved by the system.");
  std::string clean = files::cleanNativePath(path);
  // A final path of a local drive can be passed back in this way. One that starts with "\\?\UNC\"
  // has no drive letter left after the cut and is reported as not found.
  if (clean.starts_with("\\\\?\\")) clean = files::cleanNativePath(clean.substr(4));
  if (clean.size() < 3 || clean[1] != ':' || clean[2] != '\\' || !drives_.contains(driveKey(clean)))
    return sysError(kNotFoundPath, ErrorKind::kNotFound);
  std::string current = entries_.at(key(clean.substr(0, 3)))->path;
  std::size_t i = 3;
  // Each round resolves one element and goes on from the result. If "C:\link" is a junction to
  // "D:\data", then "C:\link\a.txt" becomes "D:\data" in the first round and "D:\data\a.txt" in
  // the second.
  while (i < clean.size()) {
    auto j = clean.find('\\', i);
    if (j == std::string::npos) j = clean.size();
    const bool last = j == clean.size();
    std::string next = join(current, std::string_view(clean).substr(i, j - i));
    if (auto alias = shortNames_.find(key(next)); alias != shortNames_.end()) next = alias->second;
    const auto it = entries_.find(key(next));
    if (it != entries_.end()) {
      const auto& node = *it->second;
      if ((node.kind == Kind::kJunction || node.kind == Kind::kSymlink) && (!last || followFinal)) {
        auto through = locate(node.target, true, depth + 1);
        if (!through) return through;
        next = *through;
      } else {
        // Takes the stored spelling over the caller's, so the result can be compared with node
        // paths; for a hard link that is its first name.
        next = node.path;
      }
    } else if (!last) {
      // A missing last element is no error: the result is then the path it would have, which
      // openFor and createDirectory need to create it. A success therefore does not show that the
      // entry exists, and callers look it up themselves.
      return sysError(kNotFoundPath, ErrorKind::kNotFound);
    }
    if (!last) {
      // What comes before another element must be a folder once links are followed; "C:\a.txt\b"
      // is a path not found, not a missing file.
      const auto parent = entries_.find(key(next));
      if (parent == entries_.end() ||
          (parent->second->kind != Kind::kDirectory && parent->second->kind != Kind::kJunction))
        return sysError(kNotFoundPath, ErrorKind::kNotFound);
    }
    current = next;
    i = j + 1;
  }
  return current;
}

// Null covers both a path that does not resolve and an entry that is not there; entryStatus asks
// locate again to tell them apart.
std::shared_ptr<FakeVolume::Node> FakeVolume::find(std::string_view path, bool followFinal) const {
  auto where = locate(path, followFinal);
  if (!where) return nullptr;
  const auto it = entries_.find(key(*where));
  return it == entries_.end() ? nullptr : it->second;
}

// Sharing has to agree both ways: each open handle must admit the new access, and the new share
// mask must admit the access each handle already has. If a file is open for reading with only read
// sharing, a second open for writing fails on the second test, whatever it shares itself. Handles
// are matched by node, so opens through two hard links of a file do conflict.
Status FakeVolume::shareAllows(const Node& node, std::uint32_t access, std::uint32_t share) const {
  for (const auto& [id, open] : handles_) {
    if (open.node.get() != &node) continue;
    const bool refused = ((access & kReads) && !(open.share & files::kShareRead)) ||
                         ((access & kWrites) && !(open.share & files::kShareWrite)) ||
                         ((access & files::kDeleteAccess) && !(open.share & 0x4)) ||
                         ((open.access & kReads) && !(share & files::kShareRead)) ||
                         ((open.access & kWrites) && !(share & files::kShareWrite)) ||
                         ((open.access & files::kDeleteAccess) && !(share & 0x4));
    if (refused) return sysError(kSharingViolation);
  }
  return {};
}

// An open handle anywhere below a folder blocks its renaming or removal, even if that handle
// shares everything.
bool FakeVolume::descendantOpen(const Node& node) const {
  for (const auto& [id, open] : handles_)
    if (inside(open.node->path, node.path)) return true;
  return false;
}

// Makes a path absolute by its form. With "C:\work" as current directory, "x/y" becomes
// "C:\work\x\y" and "\x" becomes "C:\x". A path that starts with two backslashes is returned
// without being cleaned.
Result<std::string> FakeVolume::fullPath(std::string_view path) {
  if (path.empty()) return sysError(kInvalidParameter);
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  if (p.starts_with("\\\\")) return p;
  if (p.size() >= 2 && p[1] == ':') {
    if (p.size() == 2 || p[2] != '\\') p = join(currentDirectory, p.substr(2));
  } else if (p.starts_with('\\')) {
    p = currentDirectory.substr(0, 2) + p;
  } else {
    p = join(currentDirectory, p);
  }
  return files::cleanNativePath(p);
}

Result<NativeHandle> FakeVolume::open(std::string_view path, std::uint32_t access,
                                      std::uint32_t share, std::uint32_t disposition,
                                      std::uint32_t flags) {
  // Recorded before anything is tried, so calls holds failed opens as well, while opened gets only
  // those that succeeded.
  calls.push_back({std::string(path), access, share, disposition, flags});
  // The path is resolved after this, so the open meets whatever the action has just changed.
  if (openAction_ && key(path) == openKey_ && openStep_(calls.back()))
    std::exchange(openAction_, nullptr)();
  return openFor(path, access, share, disposition, flags, true);
}

// The open itself, also used without a record for the other programs a test plays, so that opened
// lists only what the code under test did.
Result<NativeHandle> FakeVolume::openFor(std::string_view path, std::uint32_t access,
                                         std::uint32_t share, std::uint32_t disposition,
                                         std::uint32_t flags, bool record) {
  // With the reparse point flag the link itself is opened, without it what the link leads to.
  auto where = locate(path, (flags & files::kOpenReparsePoint) == 0);
  if (!where) return std::unexpected(where.error());
  std::shared_ptr<Node> node;
  if (const auto it = entries_.find(key(*where)); it != entries_.end()) node = it->second;
  if (!node) {
    if (disposition != files::kCreateNew) return sysError(kNotFoundFile, ErrorKind::kNotFound);
    node = make(*where, Kind::kFile);
  } else if (disposition == files::kCreateNew && node->kind != Kind::kDevice) {
    // A device is exempt and opens even when a new file is asked for.
    return sysError(kExists, ErrorKind::kExists);
  }
  const bool directory = node->kind == Kind::kDirectory || node->kind == Kind::kJunction ||
                         (node->kind == Kind::kSymlink && node->directoryLink);
  // Windows opens a folder only with backup semantics; a junction or a folder symlink opened as
  // itself needs the flag too.
  if (directory && directoriesNeedBackupSemantics && !(flags & files::kBackupSemantics))
    return sysError(kAccessDenied);
  if (node->readOnly && (access & kWrites)) return sysError(kAccessDenied);
  if (auto allowed = shareAllows(*node, access, share); !allowed)
    return std::unexpected(allowed.error());
  const auto id = nextHandle_++;
  // The handle shares ownership of the node, which therefore outlives its entry in the map. The
  // read and write position belongs to the handle and starts at zero.
  handles_[id] = {node, access, share, 0};
  if (record) opened.push_back(node->path);
  return id;
}

void FakeVolume::close(NativeHandle handle) {
  closeFor(handle, true);
}

void FakeVolume::closeFor(NativeHandle handle, bool record) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) {
    // Closing a handle twice, or one never given out, is counted instead of failing, so a test can
    // check for it at the end.
    ++badCloses;
    return;
  }
  // This is the path at the time of closing: after a rename it differs from the one in opened.
  if (record) closed.push_back(it->second.node->path);
  handles_.erase(it);
}

// Describes the node it is given; a link shows up as a link, with the reparse attribute, and not
// as its target.
files::EntryInfo FakeVolume::infoOf(const Node& node) const {
  files::EntryInfo info;
  const bool directory = node.kind == Kind::kDirectory || node.kind == Kind::kJunction ||
                         (node.kind == Kind::kSymlink && node.directoryLink);
  if (directory) info.attributes |= files::kAttributeDirectory;
  if (node.kind == Kind::kJunction || node.kind == Kind::kSymlink)
    info.attributes |= files::kAttributeReparsePoint;
  if (node.readOnly) info.attributes |= files::kAttributeReadOnly;
  if (info.attributes == 0) info.attributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
  info.volumeSerial = node.serial;
  info.fileIndex = node.index;
  info.links = node.links;
  info.size = static_cast<std::int64_t>(node.data.size());
  info.lastWrite = node.lastWrite;
  info.special = node.kind == Kind::kDevice;
  return info;
}

Result<files::EntryInfo> FakeVolume::information(NativeHandle handle) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  if (it->second.node->informationFails) return sysError(kIncorrectFunction);
  return infoOf(*it->second.node);
}

Result<std::string> FakeVolume::finalPath(NativeHandle handle) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  const auto& node = *it->second.node;
  if (node.finalPathFails || node.kind == Kind::kDevice) return sysError(kIncorrectFunction);
  const auto& drive = drives_.at(driveKey(node.path));
  if (!drive.share.empty()) {
    // "Z:\x" on "\\server\share" is "\\?\UNC\server\share\x".
    auto rest = node.path.substr(2);
    // The drive's root itself becomes the bare share, without a trailing backslash.
    if (rest == "\\") rest.clear();
    return "\\\\?\\UNC\\" + drive.share.substr(2) + rest;
  }
  return "\\\\?\\" + node.path;
}

Status FakeVolume::rename(NativeHandle handle, std::span<const std::byte> info) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  // Reads a little-endian number of the given number of bytes; the caller must have checked that
  // they lie within the buffer.
  auto word = [&](std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      v |= std::uint64_t(std::to_integer<unsigned>(info[at + i])) << (8 * i);
    return v;
  };
  // The layout is that of a 64-bit FILE_RENAME_INFO: the replace flag at 0, a root handle at 8
  // that must be null, the name's length in bytes at 16 and the UTF-16 name from 20. For "C:\b"
  // the length is 8 and the buffer 28 bytes. The size test comes first because the words are read
  // without a bounds check.
  if (info.size() < 20 || word(8, 8) != 0 || word(16, 4) != info.size() - 20 ||
      info.size() % 2 != 0)
    return sysError(kInvalidParameter);
  std::u16string name;
  for (std::size_t at = 20; at < info.size(); at += 2) name.push_back(char16_t(word(at, 2)));
  const bool replace = word(0, 4) != 0;
  const auto& open = it->second;
  if (!(open.access & files::kDeleteAccess)) return sysError(kAccessDenied);
  auto node = open.node;

  // A link at the destination is not followed, so it is the link that counts as being in the way.
  auto destination = locate(base::utf16ToUtf8(name), false);
  if (!destination) return std::unexpected(destination.error());
  if (driveKey(*destination) != driveKey(node->path)) return sysError(kOtherDrive);
  const auto parent = entries_.find(key(files::parentNativePath(*destination)));
  if (parent == entries_.end()) return sysError(kNotFoundPath, ErrorKind::kNotFound);
  // Refuses a move onto itself, which includes a change of letter case only, and a move of a
  // folder into its own subtree.
  if (key(*destination) == key(node->path) || inside(*destination, node->path))
    return sysError(kInvalidParameter);
  if (const auto there = entries_.find(key(*destination)); there != entries_.end()) {
    // An existing folder is in the way even when replacing was asked for.
    if (!replace || there->second->kind == Kind::kDirectory) return sysError(kAlreadyExists);
    entries_.erase(there);
  }
  if (descendantOpen(*node)) return sysError(kAccessDenied);
  // The record and the touch of the old folder need the old path, which moveTree is about to
  // overwrite in the node.
  renames.push_back(node->path + " -> " + *destination);
  touchParent(node->path);
  moveTree(node->path, *destination);
  touchParent(*destination);
  return {};
}

// Both paths are taken by value on purpose: the caller passes the node's own path, which changes
// inside the loop. The entries are collected first because the map cannot be altered while it is
// walked, and all old keys are gone before new ones go in. Open handles share the nodes and so see
// the new paths.
void FakeVolume::moveTree(std::string from, std::string to) {
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> moving;
  for (const auto& [k, node] : entries_)
    if (k == key(from) || k.starts_with(key(from) + "\\")) moving.emplace_back(k, node);
  for (const auto& [k, node] : moving) {
    entries_.erase(k);
    // Only a node known by this very name gets a new path. A hard link inside the folder whose
    // first name lies elsewhere keeps that one, and just its key moves.
    if (key(node->path) == k) node->path = to + node->path.substr(from.size());
  }
  for (const auto& [k, node] : moving) entries_[key(to + k.substr(key(from).size()))] = node;
}

// Goes through the same sharing checks as the code under test, but leaves no trace in calls,
// opened or closed; a success is still listed in renames. As it shares everything itself, what
// holds it off is a handle that does not share deletion, or one open below the folder.
Status FakeVolume::renameByOtherProgram(std::string_view from, std::string_view to) {
  constexpr std::uint32_t kShareAll = files::kShareRead | files::kShareWrite | 0x4;
  auto handle =
      openFor(from, files::kDeleteAccess | files::kReadAttributes, kShareAll, files::kOpenExisting,
              files::kBackupSemantics | files::kOpenReparsePoint, false);
  if (!handle) return std::unexpected(handle.error());
  std::string destination = files::cleanNativePath(to);
  const auto name = base::utf8ToUtf16(destination);
  // Zeroed so that the replace flag and the root handle are null: this rename never replaces an
  // existing entry. The length and name go where rename reads them.
  std::vector<std::byte> buffer(20 + name.size() * 2, std::byte{0});
  const auto bytes = name.size() * 2;
  for (int i = 0; i < 4; ++i) buffer[16 + i] = std::byte(bytes >> (8 * i));
  for (std::size_t i = 0; i < name.size(); ++i) {
    buffer[20 + 2 * i] = std::byte(name[i] & 0xff);
    buffer[21 + 2 * i] = std::byte(name[i] >> 8);
  }
  auto renamed = rename(*handle, buffer);
  closeFor(*handle, false);
  return renamed;
}

// Opens the entry only to learn whether sharing allows its deletion, then removes it with
// everything below in one go, where removeDirectory would refuse a folder that is not empty.
Status FakeVolume::removeByOtherProgram(std::string_view path) {
  constexpr std::uint32_t kShareAll = files::kShareRead | files::kShareWrite | 0x4;
  auto handle = openFor(path, files::kDeleteAccess, kShareAll, files::kOpenExisting,
                        files::kBackupSemantics | files::kOpenReparsePoint, false);
  if (!handle) return std::unexpected(handle.error());
  auto node = handles_.at(*handle).node;
  closeFor(*handle, false);
  if (descendantOpen(*node)) return sysError(kAccessDenied);
  const auto located = *locate(path, false);
  const auto where = key(located);
  touchParent(located);
  // The keys are gathered first, since erasing during the walk would invalidate the iterator.
  std::vector<std::string> gone;
  for (const auto& [k, entry] : entries_)
    if (k == where || k.starts_with(where + "\\")) gone.push_back(k);
  for (const auto& k : gone) {
    auto entry = entries_.at(k);
    entries_.erase(k);
    // A hard-linked file lives on under its other name.
    if (--entry->links == 0 || key(entry->path) != k) continue;
    for (const auto& [other, same] : entries_)
      if (same == entry) {
        // The map holds just the folded name of the remaining link, so the node's path loses its
        // original letter case here.
        entry->path = other;
        break;
      }
  }
  return {};
}

// Needs no handle, so sharing cannot block it and it does not appear in calls.
Result<files::EntryInfo> FakeVolume::entryStatus(std::string_view path) {
  auto node = find(path, false);
  if (!node) {
    auto where = locate(path, false);
    if (!where) return std::unexpected(where.error());
    return sysError(kNotFoundFile, ErrorKind::kNotFound);
  }
  return infoOf(*node);
}

Result<std::size_t> FakeVolume::read(NativeHandle handle, std::span<std::byte> into) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  auto& open = it->second;
  if (!(open.access & kReads)) return sysError(kAccessDenied);
  const auto& data = open.node->data;
  // With 10 bytes of content, position 8 and room for 4, this gives 2. A position past the end is
  // first cut to the length, which gives 0, the end of the file, instead of an underflow.
  const auto n = std::min(into.size(), data.size() - std::min(open.position, data.size()));
  for (std::size_t i = 0; i < n; ++i) into[i] = std::byte(data[open.position + i]);
  open.position += n;
  countRead();
  return n;
}

// Leaves the handle's position alone, so it can be mixed with read without disturbing it.
Result<std::size_t> FakeVolume::readAt(NativeHandle handle, std::int64_t offset,
                                       std::span<std::byte> into) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  const auto& open = it->second;
  if (!(open.access & kReads)) return sysError(kAccessDenied);
  if (offset < 0) return sysError(kInvalidParameter);
  const auto& data = open.node->data;
  const auto from = std::min(static_cast<std::size_t>(offset), data.size());
  const auto n = std::min(into.size(), data.size() - from);
  for (std::size_t i = 0; i < n; ++i) into[i] = std::byte(data[from + i]);
  countRead();
  return n;
}

// As FindFirstFileW/FindNextFileW over "path\*" report it: a link on the way
// (the last element too) is followed; each entry comes with its attributes,
// size and write time only.
Result<std::vector<files::DirectoryEntry>> FakeVolume::readDirectory(std::string_view path,
                                                                     std::size_t limit) {
  auto where = locate(path, true);
  if (!where) return std::unexpected(where.error());
  const auto it = entries_.find(key(*where));
  if (it == entries_.end()) return sysError(kNotFoundPath, ErrorKind::kNotFound);
  if (it->second->kind != Kind::kDirectory) return sysError(kNotADirectory);
  const auto dirKey = it->first.ends_with('\\') ? it->first : it->first + "\\";
  std::vector<files::DirectoryEntry> entries;
  // Everything below the folder lies side by side in the sorted map, starting at its key with a
  // backslash. Deeper entries are passed over, and the rest come out in the order of their folded
  // names.
  for (auto e = entries_.lower_bound(dirKey); e != entries_.end() && e->first.starts_with(dirKey);
       ++e) {
    const auto rest = std::string_view(e->first).substr(dirKey.size());
    if (rest.find('\\') != std::string_view::npos) continue;
    // Stops without a sign that more was there: a result of exactly limit entries may be
    // incomplete.
    if (entries.size() == limit) break;
    const auto& node = *e->second;
    // A second hard link keeps only its folded name here.
    auto name =
        key(node.path) == e->first ? files::lastNativeElement(node.path) : std::string(rest);
    const auto full = infoOf(node);
    files::EntryInfo info;
    info.attributes = full.attributes;
    info.size = full.size;
    info.lastWrite = full.lastWrite;
    entries.push_back({std::move(name), info});
  }
  return entries;
}

Result<std::size_t> FakeVolume::write(NativeHandle handle, std::span<const std::byte> bytes) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  auto& open = it->second;
  if (!(open.access & kWrites)) return sysError(kAccessDenied);
  // The failure is used up by one call and only after the handle and its access have passed;
  // nothing is written and the position stays.
  if (!failNextWrite.empty()) return sysError(std::exchange(failNextWrite, {}));
  auto& data = open.node->data;
  // A write past the end fills the gap with zero bytes: 2 bytes at position 10 of a 4-byte file
  // make it 12 long, with 4 to 9 zero.
  if (data.size() < open.position + bytes.size()) data.resize(open.position + bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    data[open.position + i] = static_cast<char>(std::to_integer<unsigned char>(bytes[i]));
  open.position += bytes.size();
  open.node->lastWrite = clock_ += 10'000'000;
  notify(open.node->path);
  return bytes.size();
}

// Sets an absolute position, which may lie past the end; read then returns nothing and write
// extends the file.
Status FakeVolume::seek(NativeHandle handle, std::int64_t offset) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  if (offset < 0) return sysError(kInvalidParameter);
  it->second.position = static_cast<std::size_t>(offset);
  return {};
}

Status FakeVolume::flush(NativeHandle handle) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  if (!(it->second.access & kWrites)) return sysError(kAccessDenied);
  // A flush made to fail is not listed in flushed, so the list names just what reached the disk in
  // the test's terms.
  if (!failNextFlush.empty()) return sysError(std::exchange(failNextFlush, {}));
  flushed.push_back(it->second.node->path);
  return {};
}

// Unlike mkdir, this does not create missing parents and reports an existing entry as an error of
// its own kind.
Status FakeVolume::createDirectory(std::string_view path) {
  auto where = locate(path, false);
  if (!where) return std::unexpected(where.error());
  if (entries_.contains(key(*where))) return sysError(kAlreadyExists, ErrorKind::kExists);
  const auto parent = entries_.find(key(files::parentNativePath(*where)));
  if (parent == entries_.end() || parent->second->kind != Kind::kDirectory)
    return sysError(kNotFoundPath, ErrorKind::kNotFound);
  // Comes after the other refusals, so the planned failure is spent on a call that would otherwise
  // have succeeded.
  if (!failNextCreate.empty()) return sysError(std::exchange(failNextCreate, {}));
  make(*where, Kind::kDirectory);
  return {};
}

Status FakeVolume::removeFile(std::string_view path) {
  auto node = find(path, false);
  if (!node) return sysError(kNotFoundFile, ErrorKind::kNotFound);
  // Junctions and symlinks pass this test, and it is the link that goes, not its target.
  if (node->kind == Kind::kDirectory) return sysError(kAccessDenied);
  // Treats the removal like an open for deletion that shares everything: a handle that does not
  // share deletion makes it fail.
  if (auto allowed = shareAllows(*node, files::kDeleteAccess, 0x7); !allowed)
    return std::unexpected(allowed.error());
  entries_.erase(key(node->path));
  touchParent(node->path);
  return {};
}

Status FakeVolume::removeDirectory(std::string_view path) {
  auto node = find(path, false);
  if (!node) return sysError(kNotFoundFile, ErrorKind::kNotFound);
  // A junction is refused here as well, since its kind is not that of a real folder.
  if (node->kind != Kind::kDirectory) return sysError(kNotADirectory);
  const auto folder = key(node->path) + "\\";
  for (const auto& [k, entry] : entries_)
    if (k.starts_with(folder)) return sysError("The directory is not empty.");
  if (auto allowed = shareAllows(*node, files::kDeleteAccess, 0x7); !allowed)
    return std::unexpected(allowed.error());
  entries_.erase(key(node->path));
  touchParent(node->path);
  return {};
}

// The entry goes at once rather than at the close: nothing here can tell.
Status FakeVolume::removeByHandle(NativeHandle handle) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return sysError("The handle is invalid.");
  if (!(it->second.access & files::kDeleteAccess)) return sysError(kAccessDenied);
  const auto node = it->second.node;
  if (node->readOnly) return sysError(kAccessDenied);
  const auto where = key(node->path);
  // The name may have been removed or given to another node since the handle was opened; that
  // other entry must not be deleted in its place.
  if (entries_.find(where) == entries_.end() || entries_.at(where) != node)
    return sysError(kNotFoundFile, ErrorKind::kNotFound);
  for (const auto& [k, entry] : entries_)
    if (k.starts_with(where + "\\")) return sysError("The directory is not empty.");
  // Any second handle on the node blocks the removal, however it shares. The caller's own handle
  // stays open afterwards and still has to be closed.
  for (const auto& [other, open] : handles_)
    if (other != handle && open.node == node) return sysError(kAccessDenied);
  entries_.erase(where);
  touchParent(node->path);
  return {};
}

Result<NativeHandle> FakeVolume::watch(std::string_view directory, bool subtree) {
  if (!failNextWatch.empty()) return sysError(std::exchange(failNextWatch, {}));
  const auto node = find(directory, true);
  if (!node) return sysError(kNotFoundPath, ErrorKind::kNotFound);
  if (node->kind != Kind::kDirectory) return sysError(kNotADirectory);
  // The folder is kept by its key at this moment, so a later rename of it is not followed. The
  // number comes from the same counter as file handles and cannot clash with one, but it must be
  // given up with unwatch: close would count it as a bad close.
  watches_[nextHandle_] = {key(node->path), subtree, false};
  return nextHandle_++;
}

// Asking does not reset the answer, and asking about a watch already given up throws.
bool FakeVolume::changed(NativeHandle watch) {
  const auto it = watches_.find(watch);
  if (it == watches_.end()) throw std::logic_error("fake volume: no such watch");
  return it->second.fired;
}

void FakeVolume::unwatch(NativeHandle watch) {
  if (!watches_.erase(watch)) ++badCloses;
}

}  // namespace velkoran::files
