// Test support: a volume held in memory that can show what a test machine
// (or Wine) cannot make on demand: junctions, symbolic links, hard links, 8.3
// short names, network drives, device names, a folder replaced at its path,
// and the share modes of open handles. It counts handles so that tests can
// see every one closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win7-client/files/volume.hpp"

namespace velkoran::files {

class FakeVolume final : public files::Volume {
 public:
  struct OpenCall {
    std::string path;  // as given
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    std::uint32_t disposition = 0;
    std::uint32_t flags = 0;
  };

  // Drive C: (a local disk) with its root directory; the current directory is "C:\".
  FakeVolume();

  // Building the tree; parents are made as directories where missing.
  void addDrive(std::string_view letter, std::uint32_t serial, std::string_view networkShare = "");
  void mkdir(std::string_view path);
  void addFile(std::string_view path, std::string_view content = "", bool readOnly = false);
  void addJunction(std::string_view path, std::string_view target);
  void addSymlink(std::string_view path, std::string_view target, bool directory = false);
  void addHardLink(std::string_view existing, std::string_view link);
  // "C:\PROGRA~1" names the long "C:\Program Files" in any path through it.
  void addShortName(std::string_view shortPath, std::string_view longPath);
  // A name the system takes for a device (a console, a serial port, a pipe).
  void addDevice(std::string_view path);
  void setReadOnly(std::string_view path, bool readOnly);
  void setContent(std::string_view path, std::string_view content);  // a later write time too
  // Another program puts a new file of the same length in its place and gives
  // it the old write time: another entry (its own index) with the same version.
  void replaceKeepingVersion(std::string_view path, std::string_view content);
  void breakInformation(std::string_view path);                      // its information fails
  void breakFinalPath(std::string_view path);                        // its final path fails
  // `count` empty files named `prefix` and a zero-padded number, inserted
  // without the checks of addFile: cheap enough for tens of thousands.
  void addFiles(std::string_view directory, std::size_t count, std::string_view prefix = "f");

  // Another program at work while the code under test runs: `action` runs
  // once, right after the n-th read (read or readAt, any handle) from now,
  // or just before the first open of `path` from now that `step` picks out by
  // what it asks for (forWriting, forReading, aPin): the step a race is meant
  // for, however many opens of the path come before it.
  void afterReads(int n, std::function<void()> action);
  void beforeOpen(std::string_view path, std::function<bool(const OpenCall&)> step,
                  std::function<void()> action);
  static bool forWriting(const OpenCall& call) { return (call.access & files::kGenericWrite) != 0; }
  static bool forReading(const OpenCall& call) { return call.access == files::kGenericRead; }
  static bool aPin(const OpenCall& call) {
    return call.access == (files::kListDirectory | files::kReadAttributes);
  }

  // Another program, which shares everything and so is refused by any
  // handle held without delete sharing.
  Status renameByOtherProgram(std::string_view from, std::string_view to);
  Status removeByOtherProgram(std::string_view path);

  bool exists(std::string_view path) const;
  std::string content(std::string_view path) const;
  std::size_t openHandles() const { return handles_.size(); }

  std::string currentDirectory = "C:\\";
  // CreateFileW opens a directory only with backup semantics.
  bool directoriesNeedBackupSemantics = true;

  std::vector<OpenCall> calls;       // every open asked for by the code under test
  std::vector<std::string> opened;   // final display path of every handle it got
  std::vector<std::string> closed;   // final display path of every handle closed, in order
  std::vector<std::string> renames;  // "from -> to" of every rename that took place
  int badCloses = 0;                 // closes of a handle that was not open
  std::vector<std::string> flushed;  // final display path of every handle flushed, in order
  // The next write, flush, folder creation or watch fails with this text, once.
  std::string failNextWrite, failNextFlush, failNextCreate, failNextWatch;
  std::size_t openWatches() const { return watches_.size(); }

  // files::Volume
  Result<std::string> fullPath(std::string_view path) override;
  Result<files::NativeHandle> open(std::string_view path, std::uint32_t access, std::uint32_t share,
                                   std::uint32_t disposition, std::uint32_t flags) override;
  Result<files::EntryInfo> information(files::NativeHandle handle) override;
  Result<std::string> finalPath(files::NativeHandle handle) override;
  Status rename(files::NativeHandle handle, std::span<const std::byte> renameInfo) override;
  Result<files::EntryInfo> entryStatus(std::string_view path) override;
  Result<std::vector<files::DirectoryEntry>> readDirectory(std::string_view path,
                                                           std::size_t limit) override;
  Result<std::size_t> read(files::NativeHandle handle, std::span<std::byte> into) override;
  Result<std::size_t> readAt(files::NativeHandle handle, std::int64_t offset,
                             std::span<std::byte> into) override;
  Result<std::size_t> write(files::NativeHandle handle, std::span<const std::byte> bytes) override;
  Status seek(files::NativeHandle handle, std::int64_t offset) override;
  Status flush(files::NativeHandle handle) override;
  Status createDirectory(std::string_view path) override;
  Status removeFile(std::string_view path) override;
  Status removeDirectory(std::string_view path) override;
  Status removeByHandle(files::NativeHandle handle) override;
  void close(files::NativeHandle handle) override;
  // Told at once of every change, as Windows tells its watches before the
  // changing call returns.
  Result<files::NativeHandle> watch(std::string_view directory, bool subtree) override;
  bool changed(files::NativeHandle watch) override;
  void unwatch(files::NativeHandle watch) override;

 private:
  enum class Kind { kDirectory, kFile, kJunction, kSymlink, kDevice };
  struct Node {
    Kind kind = Kind::kFile;
    std::string path;    // where it is now (display case)
    std::string target;  // of a link
    std::string data;
    std::uint64_t index = 0;
    std::uint32_t serial = 0;
    std::uint32_t links = 1;
    bool readOnly = false;
    bool directoryLink = false;
    std::int64_t lastWrite = 0;
    bool informationFails = false;
    bool finalPathFails = false;
  };
  struct Drive {
    std::uint32_t serial = 0;
    std::string share;  // "\\server\share" for a network drive
  };
  struct Watch {
    std::string directory;  // folded
    bool subtree = false;
    bool fired = false;
  };
  struct Handle {
    std::shared_ptr<Node> node;
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    std::size_t position = 0;
  };

  Result<std::string> locate(std::string_view path, bool followFinal, int depth = 0) const;
  std::shared_ptr<Node> find(std::string_view path, bool followFinal) const;
  std::shared_ptr<Node> nodeAt(std::string_view path) const;  // the entry itself, or a throw
  std::shared_ptr<Node> make(std::string_view path, Kind kind);
  Status shareAllows(const Node& node, std::uint32_t access, std::uint32_t share) const;
  bool descendantOpen(const Node& node) const;
  Result<files::NativeHandle> openFor(std::string_view path, std::uint32_t access,
                                      std::uint32_t share, std::uint32_t disposition,
                                      std::uint32_t flags, bool record);
  void closeFor(files::NativeHandle handle, bool record);
  files::EntryInfo infoOf(const Node& node) const;
  void moveTree(std::string from, std::string to);
  void touchParent(std::string_view path);
  void notify(std::string_view changedPath);
  void countRead();

  std::map<std::string, std::shared_ptr<Node>> entries_;  // by folded path
  std::map<std::string, Drive> drives_;                   // by lower-case "c:"
  std::map<std::string, std::string> shortNames_;         // folded short path -> long path
  std::map<files::NativeHandle, Handle> handles_;
  std::map<files::NativeHandle, Watch> watches_;
  files::NativeHandle nextHandle_ = 0x100;
  std::uint64_t nextIndex_ = 0x0001000000000010ULL;
  std::int64_t clock_ = 133'000'000'000'000'000;  // 2022, in file-time ticks
  int readsLeft_ = 0;
  std::function<void()> readAction_;
  std::string openKey_;
  std::function<bool(const OpenCall&)> openStep_;
  std::function<void()> openAction_;
};

}  // namespace velkoran::files
