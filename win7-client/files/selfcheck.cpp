/*
 * Tries out the file engine and its guard on this machine and records whether they work. It sends
 * real commands through a store confined to a temporary folder, reads the result back from disk,
 * checks that a pinned folder cannot be renamed, and checks that the guard refuses a file in the
 * store directory. The first failure ends the run and its code goes into the record. A passed
 * record for the same version makes later calls return at once, and fileSelfCheckReady applies
 * that same test.
 */
#include "win7-client/files/selfcheck.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "security/core/protocol.hpp"
#include "win7-client/files/entry.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace {

constexpr std::string_view kFixtureID = "fixture";

// A static inside the function is built on first use, even with several threads calling, and so
// does not depend on the initialisation order of globals.
std::mutex& selfCheckLock() {
  static std::mutex lock;
  return lock;
}

// The whole file as it is on disk, read past the engine.
Result<std::string> readWhole(Volume& volume, std::string_view path) {
  auto handle = volume.open(path, kGenericRead, kShareRead, kOpenExisting, 0);
  if (!handle) return std::unexpected(handle.error());
  // Closes the handle on every way out, including a failed read.
  const VolumeHandle owned(volume, *handle);
  std::string content;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    const auto got = volume.read(owned.get(), buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return content;
    content.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// Keeps references to the system and the record, so both must outlive it.
class SelfCheckRun {
 public:
  SelfCheckRun(const SelfCheckSystem& system, std::string folder, SelfCheckRecord& record)
      : system_(system), folder_(std::move(folder)), record_(record) {
    store_.Roots = {FileRoot{std::string(kFixtureID), folder_, std::string(kFixtureRootName), ""}};
    store_.Allowed = [](std::string_view) { return true; };
    wireNativeGuard(store_, system.guard);
    // An isolated folder: nothing in it is protected, and it has no anchor.
    store_.Protected = nullptr;
    store_.ProtectedTree = nullptr;
    store_.Canonical = nullptr;
    store_.ValidateRoot = nullptr;
    // Sealed records go into the fixture folder, where cleanUp can find them. The hooks capture
    // this, so the object must stay where it was built.
    store_.SaveTrash = [this](std::string_view trashId, const TrashRecord& trashed) {
      return system_.sealTrash(trashRecord(trashId), trashed);
    };
    store_.LoadTrash = [this](std::string_view trashId) {
      return system_.unsealTrash(trashRecord(trashId));
    };
  }

  // The engine's commands, the readback and the parent lock: the code of the
  // first step that failed, or nothing.
  std::optional<std::string_view> commands() {
    // The steps build on each other: the version returned by the write is what read, copy and move
    // expect, and the moved file is then trashed and restored.
    const std::string content(kFixtureContent);
    const auto wrote = call("file.write", {{"path", "check.txt"},
                                           {"data", protocol::encode(content)},
                                           {"sha256", protocol::hash(content)}});
    if (!wrote) return "native_write_failed";
    passed("write");
    const std::string version = wrote->at("version");
    const json::Value written = {{"path", "check.txt"}, {"expected_version", version}};

    const auto read = call("file.read", written);
    if (!read || read->at("chunk_sha256") != protocol::hash(content)) return "native_read_failed";
    passed("read");
    if (!call("file.copy", withDestination(written, "copy.txt"))) return "native_copy_failed";
    passed("copy");
    if (!call("file.move", withDestination(written, "moved.txt"))) return "native_move_failed";
    passed("move");
    // Trashing needs the version of the file under its new name, so it is asked for again instead
    // of reusing the one from the write.
    const auto stat = call("file.stat", {{"path", "moved.txt"}});
    if (!stat) return "native_stat_failed";
    const auto trashed =
        call("file.trash", {{"path", "moved.txt"}, {"expected_version", stat->at("version")}});
    if (!trashed) return "native_trash_failed";
    passed("trash");
    // Kept in the object because cleanUp needs it to find the sealed record.
    trashId_ = trashed->at("trash_id").get<std::string>();
    if (!call("file.restore", {{"path", "moved.txt"}, {"trash_id", trashId_}}))
      return "native_restore_failed";
    passed("restore");

    // Comparing with the disk directly catches an error that the engine's own write and read would
    // both make and so hide.
    const auto back = readWhole(system_.guard.volume, joinNativePath(folder_, "moved.txt"));
    if (!back || *back != content) return "native_readback_mismatch";
    passed("readback");
    return parentLock();
  }

  // Leaves nothing of the fixture behind; every failure is ignored.
  void cleanUp() {
    auto& volume = system_.guard.volume;
    // Files go first, then the trash folder, then the fixture, since a directory must be empty to
    // be removed.
    for (const auto* name : {"moved.txt", "copy.txt"})
      (void)volume.removeFile(joinNativePath(folder_, name));
    if (!trashId_.empty()) (void)volume.removeFile(trashRecord(trashId_));
    (void)volume.removeDirectory(joinNativePath(folder_, kTrashName));
    (void)volume.removeDirectory(folder_);
  }

 private:
  std::string trashRecord(std::string_view trashId) const {
    return joinNativePath(folder_, std::string(trashId) + ".dpapi");
  }

  void passed(const char* check) { record_.checks[check] = true; }

  static json::Value withDestination(json::Value args, std::string_view destination) {
    args["destination_resource"] = kFixtureID;
    args["destination"] = destination;
    return args;
  }

  Result<json::Value> call(std::string_view action, json::Value args) {
    args["resource"] = kFixtureID;
    // Passes the arguments as text, so parsing them is tested as well, and gives each command an
    // identifier of its own.
    return run(store_, action, args.dump(), "native-selfcheck-" + system_.randomID());
  }

  std::optional<std::string_view> parentLock() {
    const auto& guard = system_.guard;
    const auto unexpected = folder_ + "-unexpected";
    Status renamed;
    {
      // The pins live to the end of this block, so the first rename is tried while they are held
      // and the later ones after their release.
      auto pins = pinFileParents(guard, folder_);
      if (!pins) return "native_pin_failed";
      renamed = nativeFileMove(guard, folder_, unexpected, std::nullopt);
    }
    // The rename should have failed; the folder is moved back so that it is left under its own
    // name.
    if (renamed) {
      (void)nativeFileMove(guard, unexpected, folder_, std::nullopt);
      return "native_parent_lock_missing";
    }
    const auto released = folder_ + "-released";
    // Succeeding now shows that the pins caused the earlier refusal, and not something else that
    // prevents renaming.
    if (!nativeFileMove(guard, folder_, released, std::nullopt))
      return "native_rename_after_release_failed";
    if (!nativeFileMove(guard, released, folder_, std::nullopt))
      return "native_rename_restore_failed";
    passed("parent_lock");
    passed("rename_after_release");
    return std::nullopt;
  }

  const SelfCheckSystem& system_;
  const std::string folder_;
  SelfCheckRecord& record_;
  FileStore store_;
  std::string trashId_;
};

// The guard must refuse a file inside the profile, whatever it holds.
std::optional<std::string_view> privatePathProtection(const SelfCheckSystem& system,
                                                      std::string_view storeDirectory) {
  const auto probe = system.createProbe(storeDirectory);
  if (!probe) return "protected_path_probe_failed";
  auto opened = nativeFileOpen(system.guard, *probe, 0, 0);
  const bool refused = !opened;
  // An open handle could keep the probe from being removed, so it is closed first; the outcome was
  // noted above.
  if (opened) opened->close();
  (void)system.guard.volume.removeFile(*probe);
  if (!refused) return "private_path_protection_missing";
  return std::nullopt;
}

std::optional<std::string_view> runChecks(const SelfCheckSystem& system,
                                          std::string_view storeDirectory,
                                          SelfCheckRecord& record) {
  const auto folder = system.createFixtureFolder();
  if (!folder) return "temporary_directory_unavailable";
  {
    SelfCheckRun run(system, *folder, record);
    // A failed run keeps its fixture folder for inspection.
    if (auto failed = run.commands()) return failed;
    run.cleanUp();
  }
  if (auto failed = privatePathProtection(system, storeDirectory)) return failed;
  record.checks["private_path_protection"] = true;
  return std::nullopt;
}

}  // namespace

void fileSelfCheck(const SelfCheckSystem& system, std::string_view storeDirectory,
                   std::string_view deviceId) {
  // Held for the whole run: a second caller waits, then finds the passed record and returns
  // without a run of its own.
  std::lock_guard lock(selfCheckLock());
  if (fileSelfCheckReady(system.loadRecord(), system.version)) return;
  SelfCheckRecord record;
  record.version = system.version;
  record.deviceId = deviceId;
  // On failure the checks passed so far stay in the record beside the code and show how far the
  // run got.
  if (const auto failed = runChecks(system, storeDirectory, record)) {
    record.code = *failed;
  } else {
    record.passed = true;
    record.operations = {"write", "read",     "copy",        "move",
                         "trash", "restore",  "readback",    "parent_lock",
                         "private_path_protection"};
  }
  // A record that cannot be saved leaves the one before it in place.
  (void)system.saveRecord(record);
}

// A record that failed to load, belongs to another version or did not pass all count as not ready.
bool fileSelfCheckReady(const Result<SelfCheckRecord>& loaded, std::string_view version) {
  return loaded && loaded->version == version && loaded->passed;
}

}  // namespace velkoran::files
