/*
 * Exercises the guard against FakeVolume, a simulated disk that records the opens, closes and
 * renames made on it. The fixture builds the same disk for each test and hands it to a
 * NativeGuard; afterwards it checks that no handle is left open or closed twice. Most refusals are
 * tables of a path and the code it must give, so a row also shows which check answers first. Other
 * tests compare the recorded access, sharing and flags with literal numbers, or play another
 * program that tries to rename what the guard holds. The rename buffer is tested byte by byte
 * without a disk.
 */
#include "win7-client/files/guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win7-client/files/fake_volume_test.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace {

// The disk's own text for a sharing conflict. Finding it in a result shows that the open failed,
// not one of the guard's checks.
constexpr std::string_view kSharing =
    "The process cannot access the file because it is being used by another process.";

std::span<const std::byte> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The chunk is shorter than the test contents, so "hello report" (12 bytes) needs at least two
// reads and the position must advance between them. A read error ends the loop like the end of the
// file does, and then shows up as text that is too short.
std::string readAll(OpenFile& file) {
  std::string out;
  std::byte chunk[7];
  while (true) {
    auto n = file.read(chunk);
    if (!n || *n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) out.push_back(static_cast<char>(chunk[i]));
  }
  return out;
}

// A disk with the client's profile and program directories, a data folder,
// links, a short name into the profile and a network drive. Every test ends
// with every handle closed exactly once.
class Guard : public ::testing::Test {
 protected:
  static constexpr const char* kProfile = "C:\\Users\\Bob\\AppData\\Local\\Velkoran";
  static constexpr const char* kProgram = "C:\\Program Files\\Velkoran";

  Guard() {
    fs.mkdir(kProfile);
    fs.addFile(std::string(kProfile) + "\\keys.dpapi", "sealed");
    fs.addFile(std::string(kProgram) + "\\velkoran.exe", "MZ");
    // Gives the profile a second spelling that a plain comparison of path text would not
    // recognise.
    fs.addShortName("C:\\Users\\Bob\\APPDAT~1", "C:\\Users\\Bob\\AppData");
    fs.mkdir("C:\\Data\\Inner\\Deep");
    fs.addFile("C:\\Data\\report.txt", "hello report");
    fs.addFile("C:\\Data\\other.txt", "other");
    fs.addFile("C:\\Data\\twice.txt", "linked");
    // Raises the link count to two, so both names must be refused as files.
    fs.addHardLink("C:\\Data\\twice.txt", "C:\\Data\\Inner\\twice-link.txt");
    fs.addJunction("C:\\Data\\Link", "C:\\Data\\Inner");
    fs.addSymlink("C:\\Data\\file-link.txt", "C:\\Data\\report.txt");
    fs.addDevice("C:\\Data\\CON .txt");
    fs.addDrive("D:", 0x0000beef);
    // A drive letter whose final path lies on a server: the path looks local until it is resolved.
    fs.addDrive("Z:", 0x77777777, "\\\\server\\share");
    fs.addFile("Z:\\Shared\\doc.txt", "remote");
  }

  // Runs after the test body has returned, when its local handles, pins and files are already
  // destroyed. Handles opened directly on `fs` have no owner and must be closed in the test.
  void TearDown() override {
    EXPECT_EQ(fs.openHandles(), 0u) << "a handle was left open";
    EXPECT_EQ(fs.badCloses, 0) << "a handle was closed twice";
  }

  // What the volume itself answers for an open, to show it passed unchanged.
  Error systemError(std::string_view path, std::uint32_t disposition = kOpenExisting) {
    // Probes a copy of the disk, so that this open does not appear among the calls the test
    // counts.
    FakeVolume probe = fs;
    auto opened = probe.open(path, kReadAttributes, kShareRead | kShareWrite, disposition,
                             kBackupSemantics | kOpenReparsePoint);
    EXPECT_FALSE(opened);
    return opened ? Error{} : opened.error();
  }

  FakeVolume fs;
  // Declared after `fs` because it holds a reference to it, and members are initialised in order
  // of declaration.
  NativeGuard guard{fs, {kProfile, kProgram}};
};

TEST_F(Guard, GuardedHandleOpensWithoutDeleteSharingAndWithoutFollowingLinks) {
  auto handle =
      guardedHandle(guard, "C:\\Data\\Inner", kListDirectory | kReadAttributes, kOpenExisting);
  ASSERT_TRUE(handle) << handle.error().text;
  // One open is enough: information and final path are both taken from the same handle, so they
  // cannot describe different entries.
  ASSERT_EQ(fs.calls.size(), 1u);
  // 0x81 is list directory (0x1) with read attributes (0x80). Share 3 is read (1) and write (2)
  // without delete (4).
  EXPECT_EQ(fs.calls[0].access, 0x81u);
  EXPECT_EQ(fs.calls[0].share, 3u);
  EXPECT_EQ(fs.calls[0].disposition, 3u);
  EXPECT_EQ(fs.calls[0].flags, 0x02200000u);
  // Held without delete sharing: nobody may rename it meanwhile.
  EXPECT_EQ(fs.renameByOtherProgram("C:\\Data\\Inner", "C:\\Data\\Moved").error().text, kSharing);
  // The same rename succeeds once the handle is gone, so the handle alone was blocking it.
  handle->reset();
  EXPECT_TRUE(fs.renameByOtherProgram("C:\\Data\\Inner", "C:\\Data\\Moved"));
}

TEST_F(Guard, GuardedHandleRefusals) {
  fs.addFile("C:\\Data\\unreadable.txt");
  fs.breakInformation("C:\\Data\\unreadable.txt");
  fs.mkdir("C:\\Data\\Lost");
  fs.breakFinalPath("C:\\Data\\Lost");
  // The first five rows fail on the file information, the other six on the final path. The row in
  // mixed case shows that protection does not depend on the spelling of the directory's name.
  const struct {
    std::string path;
    std::string_view code;
  } cases[] = {
      {"C:\\Data\\Link", message::kReparseOrHardlink},           // junction, opened itself
      {"C:\\Data\\file-link.txt", message::kReparseOrHardlink},  // symbolic link
      {"C:\\Data\\twice.txt", message::kReparseOrHardlink},      // second hard link
      {"C:\\Data\\unreadable.txt", message::kReparseOrHardlink},
      {"C:\\Data\\CON .txt", message::kReparseOrHardlink},  // a device has no file information
      {"C:\\Data\\Lost", message::kProtectedOrUnresolved},
      {"Z:\\Shared", message::kProtectedOrUnresolved},
      {kProfile, message::kProtectedOrUnresolved},
      {std::string(kProfile) + "\\keys.dpapi", message::kProtectedOrUnresolved},
      {"C:\\Users\\Bob\\APPDAT~1\\Local\\Velkoran\\keys.dpapi", message::kProtectedOrUnresolved},
      {"c:\\program files\\VELKORAN", message::kProtectedOrUnresolved},
  };
  for (const auto& c : cases) {
    auto handle = guardedHandle(guard, c.path, kReadAttributes, kOpenExisting);
    ASSERT_FALSE(handle) << c.path;
    EXPECT_EQ(handle.error().text, c.code) << c.path;
    // Checked for each row, so a leak is reported with the path that caused it and not only at the
    // end of the test.
    EXPECT_EQ(fs.openHandles(), 0u) << c.path;
  }
}

TEST_F(Guard, TheSystemsOpenErrorPassesUnchanged) {
  const auto expected = systemError("C:\\Data\\missing.txt");
  EXPECT_EQ(expected.kind, ErrorKind::kNotFound);
  auto handle = guardedHandle(guard, "C:\\Data\\missing.txt", kReadAttributes, kOpenExisting);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), expected);
  // The chain is opened from the root, so "C:\" and "C:\Data" succeed and "C:\Data\missing" fails
  // before "deeper" is tried. The error must therefore be the one for "missing", and the two
  // handles already held must be closed.
  auto pins = pinFileParents(guard, "C:\\Data\\missing\\deeper");
  ASSERT_FALSE(pins);
  EXPECT_EQ(pins.error(), systemError("C:\\Data\\missing"));
}

TEST_F(Guard, FinalPathDropsTheLongPrefixAndRefusesTheNetwork) {
  fs.mkdir("C:\\Users\\Bob\\AppData\\Roaming");
  // Goes through the short name, so the expected long name can only come from the handle.
  auto local = fs.open("C:\\Users\\Bob\\APPDAT~1\\Roaming", kReadAttributes, 3, kOpenExisting,
                       kBackupSemantics | kOpenReparsePoint);
  ASSERT_TRUE(local);
  EXPECT_EQ(finalHandlePath(fs, *local).value(), "C:\\Users\\Bob\\AppData\\Roaming");
  fs.close(*local);

  auto remote = fs.open("Z:\\Shared", kReadAttributes, 3, kOpenExisting,
                        kBackupSemantics | kOpenReparsePoint);
  ASSERT_TRUE(remote);
  EXPECT_EQ(finalHandlePath(fs, *remote).error().text, message::kNetworkPath);
  fs.close(*remote);

  // A device can be opened but has no final path, which gives a different code from a network
  // path.
  auto device = fs.open("C:\\Data\\CON .txt", kGenericRead, 1, kOpenExisting, kOpenReparsePoint);
  ASSERT_TRUE(device);
  EXPECT_EQ(finalHandlePath(fs, *device).error().text, message::kCanonicalUnavailable);
  fs.close(*device);
}

TEST_F(Guard, CanonicalPathIsTheFinalPathOfTheEntry) {
  fs.mkdir("C:\\Users\\Bob\\AppData\\Roaming\\Notes");
  // Slashes, letter case, the short name, "." and the trailing slash all differ from the expected
  // text, because the result is built from the handle and not from this argument.
  EXPECT_EQ(canonicalNativePath(guard, "c:/users/bob/APPDAT~1/roaming/./notes/").value(),
            "C:\\Users\\Bob\\AppData\\Roaming\\Notes");
  EXPECT_EQ(canonicalNativePath(guard, "C:\\Data\\Link").error().text, message::kReparseOrHardlink);
  // Both calls close what they open, the refused one included.
  EXPECT_EQ(fs.closed.size(), fs.opened.size());
}

TEST_F(Guard, PinOpensTheChainFromTheRootAndReleasesInnermostFirstOnce) {
  // Mixed and doubled slashes are resolved before the chain is built; otherwise the recorded paths
  // would not match the four below.
  auto pins = pinFileParents(guard, "C:/Data//Inner/Deep");
  ASSERT_TRUE(pins) << pins.error().text;
  const std::vector<std::string> chain{"C:\\", "C:\\Data", "C:\\Data\\Inner",
                                       "C:\\Data\\Inner\\Deep"};
  EXPECT_EQ(fs.opened, chain);
  for (const auto& call : fs.calls) {
    EXPECT_EQ(call.access, 0x81u);
    EXPECT_EQ(call.disposition, kOpenExisting);
  }
  EXPECT_EQ(fs.openHandles(), 4u);

  // Moving empties the source, so releasing it closes nothing and the count stays at four. Without
  // that, the handles would have two owners.
  Pins moved = std::move(*pins);
  pins->release();  // the moved-from pins hold nothing
  EXPECT_EQ(fs.openHandles(), 4u);
  moved.release();
  EXPECT_EQ(fs.closed, std::vector<std::string>(chain.rbegin(), chain.rend()));
  // A second release finds an empty vector, so the number of closes stays at four.
  moved.release();
  EXPECT_EQ(fs.closed.size(), 4u);
}

TEST_F(Guard, PinsBlockRenamesOfTheDirectoryAndEveryAncestorUntilRelease) {
  fs.addFile("C:\\Data\\Inner\\Deep\\a.txt", "a");
  const char* chain[] = {"C:\\Data\\Inner\\Deep", "C:\\Data\\Inner", "C:\\Data"};
  {
    auto pins = pinFileParents(guard, "C:\\Data\\Inner\\Deep");
    ASSERT_TRUE(pins);
    for (const char* dir : chain) {
      const std::string away = std::string(dir) + "-away";
      EXPECT_FALSE(fs.renameByOtherProgram(dir, away)) << dir;
      EXPECT_FALSE(fs.removeByOtherProgram(dir)) << dir;
      // The move asks for delete access, which the pin does not share. It fails at the open, hence
      // the sharing text and not kMoveFailed.
      auto moved = nativeFileMove(guard, dir, away, std::nullopt);
      ASSERT_FALSE(moved) << dir;
      EXPECT_EQ(moved.error().text, kSharing) << dir;
    }
    // Work inside the pinned directory goes on.
    EXPECT_TRUE(nativeFileMove(guard, "C:\\Data\\Inner\\Deep\\a.txt",
                               "C:\\Data\\Inner\\Deep\\b.txt", std::nullopt));
    EXPECT_TRUE(fs.exists("C:\\Data\\Inner\\Deep\\b.txt"));
  }
  // The pins went out of scope with the block above. The renames that failed there now succeed,
  // and each is undone so that the next directory is tried in the original tree.
  for (const char* dir : chain) {
    const std::string away = std::string(dir) + "-away";
    EXPECT_TRUE(fs.renameByOtherProgram(dir, away)) << dir;
    EXPECT_TRUE(fs.renameByOtherProgram(away, dir)) << dir;
  }
}

TEST_F(Guard, ALinkAnywhereOnTheChainRefusesThePinAndHoldsNothing) {
  // The target is harmless on purpose: the link itself is refused, wherever it leads.
  fs.addJunction("C:\\Shortcut", "C:\\Data");  // points to an ordinary place
  fs.addSymlink("C:\\Data\\Inner\\Up", "C:\\Data", true);
  for (const char* path : {"C:\\Data\\Link\\Deep", "C:\\Data\\Link", "C:\\Shortcut\\Inner\\Deep",
                           "C:\\Data\\Inner\\Up\\Inner"}) {
    // Cleared for each path, so the comparison below covers this chain only.
    fs.opened.clear();
    fs.closed.clear();
    auto pins = pinFileParents(guard, path);
    ASSERT_FALSE(pins) << path;
    EXPECT_EQ(pins.error().text, message::kReparseOrHardlink) << path;
    EXPECT_EQ(fs.openHandles(), 0u) << path;
    // What was opened before the link was closed again, innermost first.
    auto expected = fs.opened;
    std::reverse(expected.begin(), expected.end());
    // For "C:\Data\Link\Deep" the opens are "C:\", "C:\Data" and "C:\Data\Link". The link closes
    // first, inside guardedHandle, and then the held ancestors follow from the inside out.
    EXPECT_EQ(fs.closed, expected) << path;
  }
}

TEST_F(Guard, PinLengthCountsUtf16UnitsWithTheTerminatingZero) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
  // The limit is 241 units: 3 for "C:\", 237 for the name and 1 for the zero just fit, and 238 do
  // not. An emoji takes two units, so 235 letters and one emoji fit while 236 do not. The last
  // name is 474 bytes but 237 units, so counting bytes would wrongly refuse it.
  const struct {
    std::string name;  // after "C:\", which is three units
    bool pinned;
  } cases[] = {
      {std::string(237, 'a'), true},
      {std::string(238, 'a'), false},
      {std::string(235, 'b') + emoji, true},
      {std::string(236, 'b') + emoji, false},
      {[] {
         std::string s;
         for (int i = 0; i < 237; ++i) s += "ж";
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) {
    const auto path = "C:\\" + c.name;
    fs.mkdir(path);
    auto pins = pinFileParents(guard, path);
    EXPECT_EQ(bool(pins), c.pinned) << c.name.size() << " bytes";
    if (!c.pinned) {
      EXPECT_EQ(pins.error().text, message::kUnsupportedPath);
    }
  }
}

TEST_F(Guard, UncDeviceAndUnusablePathsAreNotPinnedNorOpened) {
  for (const char* path : {"\\\\server\\share\\Data", "\\\\?\\C:\\Data", "//server/share/Data",
                           "\\\\.\\C:\\Data", ""}) {
    auto pins = pinFileParents(guard, path);
    ASSERT_FALSE(pins) << path;
    EXPECT_EQ(pins.error().text, message::kUnsupportedPath) << path;
  }
  // These paths are refused on their text alone, so the disk is never asked to open them.
  EXPECT_TRUE(fs.calls.empty());
}

TEST_F(Guard, NetworkDriveIsRefusedAtItsVolumeRoot) {
  auto pins = pinFileParents(guard, "Z:\\Shared");
  ASSERT_FALSE(pins);
  // finalHandlePath answers kNetworkPath here, but guardedHandle reports each failure to resolve a
  // path as kProtectedOrUnresolved.
  EXPECT_EQ(pins.error().text, message::kProtectedOrUnresolved);
  // Only the root was opened: the refusal comes at the first step of the chain, before "Z:\Shared"
  // is touched.
  EXPECT_EQ(fs.opened, std::vector<std::string>{"Z:\\"});
}

TEST_F(Guard, ShortNameIntoTheProfileIsRefusedByItsFinalPath) {
  fs.mkdir(std::string(kProfile) + "\\cache");
  // The outer levels are ordinary folders and are opened. The refusal comes at the level whose
  // final path is the profile directory.
  auto pins = pinFileParents(guard, "C:\\Users\\Bob\\APPDAT~1\\Local\\Velkoran\\cache");
  ASSERT_FALSE(pins);
  EXPECT_EQ(pins.error().text, message::kProtectedOrUnresolved);
  // nativeFileOpen has its own copy of the check, so it is tried separately from the pin.
  auto file = nativeFileOpen(guard, "C:\\Users\\Bob\\APPDAT~1\\Local\\Velkoran\\keys.dpapi", 0, 0);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, message::kProtectedOrUnresolved);
}

TEST_F(Guard, OpenReadsAndWritesWithTheRightCallAndKeepsTheGivenName) {
  {
    auto file = nativeFileOpen(guard, "c:\\data\\REPORT.TXT", 0, 0);
    ASSERT_TRUE(file) << file.error().text;
    // The name stays as the caller wrote it, though the handle's final path has other letter case.
    EXPECT_EQ(file->name(), "c:\\data\\REPORT.TXT");
    EXPECT_EQ(readAll(*file), "hello report");
    // Generic read, sharing only reads, and the reparse point flag without backup semantics,
    // unlike the flags of guardedHandle.
    EXPECT_EQ(fs.calls.back().access, 0x80000000u);
    EXPECT_EQ(fs.calls.back().share, 1u);
    EXPECT_EQ(fs.calls.back().disposition, kOpenExisting);
    EXPECT_EQ(fs.calls.back().flags, 0x00200000u);
    // Others may read it, not write it or rename it.
    auto reader = fs.open("C:\\Data\\report.txt", kGenericRead, 3, kOpenExisting, 0);
    ASSERT_TRUE(reader);
    fs.close(*reader);
    EXPECT_EQ(fs.open("C:\\Data\\report.txt", kGenericWrite, 3, kOpenExisting, 0).error().text,
              kSharing);
    EXPECT_FALSE(fs.renameByOtherProgram("C:\\Data\\report.txt", "C:\\Data\\gone.txt"));
  }
  {
    auto file = nativeFileOpen(guard, "C:\\Data\\report.txt", kOpenWrite, 0);
    ASSERT_TRUE(file);
    // Generic write (0x40000000) together with read attributes (0x80), which the checks after the
    // open need.
    EXPECT_EQ(fs.calls.back().access, 0x40000080u);
    ASSERT_TRUE(file->write(bytesOf("HELLO")));
    // Five bytes are written over the first five of twelve, so the size stays 12: opening for
    // writing does not truncate.
    EXPECT_EQ(file->information().value().size, 12);
  }
  EXPECT_EQ(fs.content("C:\\Data\\report.txt"), "HELLO report");
}

TEST_F(Guard, APositionalReadLeavesTheSequentialPositionAlone) {
  auto file = nativeFileOpen(guard, "C:\\Data\\report.txt", 0, 0);
  ASSERT_TRUE(file) << file.error().text;
  std::byte head[5];
  // Puts the sequential position at 5, which the last line of the test relies on.
  ASSERT_EQ(file->read(head).value(), 5u);  // "hello"
  std::byte chunk[64];
  // The content is 12 bytes long. Offset 11 gives the last byte; 12 and 100 lie at or past the end
  // and succeed with no bytes, unlike the negative offset below, which is an error.
  const struct {
    std::int64_t offset;
    std::string bytes;
  } cases[] = {{6, "report"}, {0, "hello report"}, {11, "t"}, {12, ""}, {100, ""}};
  for (const auto& c : cases) {
    auto n = file->readAt(c.offset, chunk);
    ASSERT_TRUE(n) << c.offset;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk), *n), c.bytes) << c.offset;
  }
  EXPECT_FALSE(file->readAt(-1, chunk));
  // Continues from byte 5 with the space, so none of the positional reads moved the position.
  EXPECT_EQ(readAll(*file), " report");
}

TEST_F(Guard, CreateNeedsExclusiveAndNeverReplaces) {
  // 0x40 is create alone and 0x41 adds write; both lack the exclusive bit 0x80.
  for (std::uint32_t flags : {0x40u, 0x41u}) {
    auto file = nativeFileOpen(guard, "C:\\Data\\report.txt", flags, 0x180);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text, message::kOverwriteNotAllowed);
  }
  EXPECT_TRUE(fs.calls.empty()) << "refused before the file system";

  // 0xC1 is create, exclusive and write. The name is taken, so the system's open fails and its
  // error must come back as it is.
  auto taken = nativeFileOpen(guard, "C:\\Data\\report.txt", 0xC1, 0x180);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), systemError("C:\\Data\\report.txt", kCreateNew));
  EXPECT_EQ(fs.content("C:\\Data\\report.txt"), "hello report");

  auto created = nativeFileOpen(guard, "C:\\Data\\new.txt", 0xC1, 0x180);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(fs.calls.back().disposition, kCreateNew);
  ASSERT_TRUE(created->write(bytesOf("fresh")));
  // The destructor runs later on the same object and must not close the handle again; TearDown
  // would count that.
  created->close();
  EXPECT_EQ(fs.content("C:\\Data\\new.txt"), "fresh");
}

TEST_F(Guard, OpenRefusesLinksHardLinksDirectoriesDevicesAndProtectedPaths) {
  fs.addFile("C:\\Data\\unreadable.txt");
  fs.breakInformation("C:\\Data\\unreadable.txt");
  fs.addFile("C:\\Data\\lost.txt");
  fs.breakFinalPath("C:\\Data\\lost.txt");
  fs.addDevice("C:\\Data\\COM\u00b9");
  // The first seven rows are refused on the file information, the last three on the final path.
  // Rows that ask to write matter most, since a refusal must come before any byte changes.
  const struct {
    std::string path;
    std::uint32_t flags;
    std::string_view code;
  } cases[] = {
      {"C:\\Data\\twice.txt", 0, message::kLinkOrDirectory},
      {"C:\\Data\\Inner\\twice-link.txt", kOpenWrite, message::kLinkOrDirectory},
      {"C:\\Data\\file-link.txt", 0, message::kLinkOrDirectory},
      {"C:\\Data\\unreadable.txt", 0, message::kLinkOrDirectory},
      {"C:\\Data\\CON .txt", 0, message::kLinkOrDirectory},
      {"C:\\Data\\CON .txt", 0xC1, message::kLinkOrDirectory},  // a device opens even so
      {"C:\\Data\\COM\u00b9", kOpenWrite, message::kLinkOrDirectory},
      {"C:\\Data\\lost.txt", 0, message::kProtectedOrUnresolved},
      {"Z:\\Shared\\doc.txt", 0, message::kProtectedOrUnresolved},
      {"C:\\Program Files\\Velkoran\\velkoran.exe", 0, message::kProtectedOrUnresolved},
  };
  for (const auto& c : cases) {
    auto file = nativeFileOpen(guard, c.path, c.flags, 0);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().text, c.code) << c.path;
    EXPECT_EQ(fs.openHandles(), 0u) << c.path;
  }
  EXPECT_EQ(fs.content("C:\\Data\\twice.txt"), "linked");
}

TEST_F(Guard, OpenNeverOpensADirectory) {
  // Windows itself refuses a directory without backup semantics ...
  auto file = nativeFileOpen(guard, "C:\\Data\\Inner", 0, 0);
  ASSERT_FALSE(file);
  // The text is the disk's own, so this refusal happens at the open and the guard's directory
  // check is not reached.
  EXPECT_EQ(file.error(), (Error{ErrorKind::kFailure, "Access is denied."}));
  // ... and should a system open it anyway, the guard does.
  fs.directoriesNeedBackupSemantics = false;
  file = nativeFileOpen(guard, "C:\\Data\\Inner", 0, 0);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, message::kLinkOrDirectory);
}

TEST(RenameBuffer, LayoutOfFileRenameInfoOn64BitWindows) {
  // Covers the cases where characters, units and bytes differ: a Cyrillic letter takes one unit,
  // 0x0411, stored as 11 04, and the emoji takes two, d83d and de00. The length field must
  // therefore say 16, not the 7 characters.
  const auto buffer = renameBuffer("C:\\\u0411\\x\xF0\x9F\x98\x80");
  // C : \ Б \ x and a surrogate pair: 8 units, 16 bytes.
  const std::vector<unsigned> expected = {
      0,   0, 0,   0, 0,    0, 0,    0,    0,    0, 0,   0, 0,    0,    0,    0,  // flags, root
      16,  0, 0,   0,                                                             // name bytes
      'C', 0, ':', 0, '\\', 0, 0x11, 0x04, '\\', 0, 'x', 0, 0x3d, 0xd8, 0x00, 0xde};
  // 20 bytes of header and 16 of name make 36; no terminating zero is added.
  ASSERT_EQ(buffer.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(std::to_integer<unsigned>(buffer[i]), expected[i]) << "byte " << i;
  EXPECT_EQ(renameBuffer("").size(), 20u);
}

TEST_F(Guard, MoveRenamesByHandleWithTheExactBuffer) {
  ASSERT_TRUE(
      nativeFileMove(guard, "C:\\Data\\report.txt", "C:\\Data\\Inner\\отчёт.txt", std::nullopt));
  EXPECT_FALSE(fs.exists("C:\\Data\\report.txt"));
  EXPECT_EQ(fs.content("C:\\Data\\Inner\\отчёт.txt"), "hello report");
  // 0x10080 is delete (0x10000) with read attributes (0x80).
  EXPECT_EQ(fs.calls.back().access, 0x10080u);
  // A folder moves by the same call as a file, and its content follows under the new name.
  ASSERT_TRUE(nativeFileMove(guard, "C:\\Data\\Inner", "C:\\Data\\Renamed", std::nullopt));
  EXPECT_EQ(fs.content("C:\\Data\\Renamed\\отчёт.txt"), "hello report");
}

TEST_F(Guard, MoveNeverReplacesNorCrossesVolumes) {
  // An existing file, the same file in other letter case, another volume and an existing folder.
  // All fail in the rename itself, so they share one code.
  for (const char* to :
       {"C:\\Data\\other.txt", "C:\\DATA\\OTHER.TXT", "D:\\report.txt", "C:\\Data\\Inner\\Deep"}) {
    auto moved = nativeFileMove(guard, "C:\\Data\\report.txt", to, std::nullopt);
    ASSERT_FALSE(moved) << to;
    EXPECT_EQ(moved.error().text, message::kMoveFailed) << to;
  }
  EXPECT_EQ(fs.content("C:\\Data\\report.txt"), "hello report");
  EXPECT_EQ(fs.content("C:\\Data\\other.txt"), "other");
  EXPECT_FALSE(fs.exists("D:\\report.txt"));
  // The disk recorded no rename at all, so nothing was moved and then put back.
  EXPECT_TRUE(fs.renames.empty());
}

TEST_F(Guard, MoveRefusesProtectedTreesLinksAndHardLinks) {
  // The first two rows pass guardedHandle, since those folders are not protected themselves, and
  // are refused for what they contain. The other rows already fail in guardedHandle. The
  // destination is free, so it cannot be the cause.
  const struct {
    std::string from;
    std::string_view code;
  } cases[] = {
      {"C:\\Program Files", message::kProtectedTreeMutation},  // holds the program directory
      {"C:\\Users", message::kProtectedTreeMutation},          // holds the profile
      {kProgram, message::kProtectedOrUnresolved},
      {std::string(kProfile) + "\\keys.dpapi", message::kProtectedOrUnresolved},
      {"C:\\Data\\twice.txt", message::kReparseOrHardlink},
      {"C:\\Data\\Link", message::kReparseOrHardlink},
      {"C:\\Data\\file-link.txt", message::kReparseOrHardlink},
  };
  for (const auto& c : cases) {
    auto moved = nativeFileMove(guard, c.from, "C:\\Elsewhere", std::nullopt);
    ASSERT_FALSE(moved) << c.from;
    EXPECT_EQ(moved.error().text, c.code) << c.from;
  }
  EXPECT_TRUE(fs.renames.empty());
  EXPECT_TRUE(fs.exists(std::string(kProgram) + "\\velkoran.exe"));
}

TEST_F(Guard, RemoveTakesOnlyTheEntryItNamesAsItWasSeen) {
  fs.addShortName("C:\\Data\\REPORT~1.TXT", "C:\\Data\\report.txt");
  fs.mkdir("C:\\Data\\Empty");
  const auto report = fs.entryStatus("C:\\Data\\report.txt").value();
  auto another = report;
  // Flipping one bit gives an index that surely differs while the rest of the status stays true.
  another.fileIndex ^= 1;
  // All rows except the one with `another` pass the entry's real status, so their refusal cannot
  // come from the identity comparison.
  const struct {
    std::string path;
    EntryInfo expected;
    std::string_view code;
  } refused[] = {
      {"C:\\Data\\twice.txt", fs.entryStatus("C:\\Data\\twice.txt").value(),
       message::kReparseOrHardlink},
      {"C:\\Data\\Link", fs.entryStatus("C:\\Data\\Link").value(), message::kReparseOrHardlink},
      {"C:\\Data\\file-link.txt", fs.entryStatus("C:\\Data\\file-link.txt").value(),
       message::kReparseOrHardlink},
      // Reached by another name than its own: refused though it is the entry.
      {"C:\\Data\\REPORT~1.TXT", report, message::kReparseOrHardlink},
      {"C:\\Data\\report.txt", another, message::kVersionChanged},
      {"C:\\Users", fs.entryStatus("C:\\Users").value(), message::kProtectedTreeMutation},
      {std::string(kProfile) + "\\keys.dpapi",
       fs.entryStatus(std::string(kProfile) + "\\keys.dpapi").value(),
       message::kProtectedOrUnresolved},
  };
  for (const auto& c : refused) {
    auto removed = nativeRemove(guard, c.path, c.expected);
    ASSERT_FALSE(removed) << c.path;
    EXPECT_EQ(removed.error().text, c.code) << c.path;
  }
  for (const auto* kept : {"C:\\Data\\report.txt", "C:\\Data\\twice.txt",
                           "C:\\Data\\Inner\\twice-link.txt", "C:\\Data\\Inner"})
    EXPECT_TRUE(fs.exists(kept)) << kept;

  // The folder still holds "Deep" and a file and every check of the guard passes, so it is the
  // removal itself that fails.
  EXPECT_FALSE(nativeRemove(guard, "C:\\Data\\Inner", fs.entryStatus("C:\\Data\\Inner").value()));
  for (const auto* path : {"C:\\Data\\report.txt", "C:\\Data\\Empty"}) {
    EXPECT_TRUE(nativeRemove(guard, path, fs.entryStatus(path).value())) << path;
    EXPECT_FALSE(fs.exists(path)) << path;
  }
  EXPECT_EQ(fs.openHandles(), 0u);
}

TEST_F(Guard, MoveWithAnExpectedStatusMovesOnlyThatEntryAtThatVersion) {
  const auto seen = fs.entryStatus("C:\\Data\\report.txt").value();
  auto otherEntry = seen;
  otherEntry.fileIndex ^= 1;
  auto otherVolume = seen;
  otherVolume.volumeSerial ^= 1;
  auto otherVersion = seen;
  otherVersion.lastWrite += 1;
  // Each status differs from the real one in a single field, so each of the three comparisons must
  // refuse by itself.
  for (const auto& expected : {otherEntry, otherVolume, otherVersion}) {
    auto moved = nativeFileMove(guard, "C:\\Data\\report.txt", "C:\\Data\\moved.txt", expected);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text, message::kVersionChanged);
  }

  // The content grows from 12 to 17 bytes in the same entry, so the version differs while the
  // identity stays.
  fs.setContent("C:\\Data\\report.txt", "changed meanwhile");
  auto moved = nativeFileMove(guard, "C:\\Data\\report.txt", "C:\\Data\\moved.txt", seen);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, message::kVersionChanged);

  // Replaced by another file: another entry.
  const auto now = fs.entryStatus("C:\\Data\\report.txt").value();
  ASSERT_TRUE(fs.removeByOtherProgram("C:\\Data\\report.txt"));
  // Same name and same content as before, so a comparison of those would miss the replacement; the
  // file index tells them apart.
  fs.addFile("C:\\Data\\report.txt", "changed meanwhile");
  auto replaced = fs.entryStatus("C:\\Data\\report.txt").value();
  EXPECT_NE(replaced.fileIndex, now.fileIndex);
  moved = nativeFileMove(guard, "C:\\Data\\report.txt", "C:\\Data\\moved.txt", now);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, message::kVersionChanged);
  EXPECT_FALSE(fs.exists("C:\\Data\\moved.txt"));

  // With the current status the same move goes through, so the earlier refusals were due to the
  // expected status and not to the paths.
  EXPECT_TRUE(nativeFileMove(guard, "C:\\Data\\report.txt", "C:\\Data\\moved.txt", replaced));
  EXPECT_TRUE(fs.exists("C:\\Data\\moved.txt"));
}

TEST_F(Guard, VersionByPathEqualsVersionThroughTheHandle) {
  // A read-only file takes part so that the two versions are compared with that attribute set as
  // well. It opens because nothing asks to write.
  fs.setReadOnly("C:\\Data\\other.txt", true);
  for (const char* path : {"C:\\Data\\report.txt", "C:\\Data\\other.txt"}) {
    auto file = nativeFileOpen(guard, path, 0, 0);
    ASSERT_TRUE(file) << path;
    // nativeFileMove compares a version from its handle with one the caller may have read by path.
    // If the two ways disagreed, it would refuse files that never changed.
    EXPECT_EQ(fileVersion(file->information().value()), fileVersion(fs.entryStatus(path).value()));
  }
}

}  // namespace
}  // namespace velkoran::files
