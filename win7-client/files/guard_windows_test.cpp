// The guard on the real volume under Wine: share modes, exclusive creation,
// renames that never replace, hard links and the protected directories.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "win7-client/base/text.hpp"
#include "win7-client/files/guard.hpp"
#include "win7-client/files/paths.hpp"
#include "win7-client/files/roots.hpp"
#include "win7-client/files/volume_windows.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::files {
namespace {

namespace fs = std::filesystem;

// Opened in binary so that the bytes compare exactly. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a mismatch rather than an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement. No handle of the test's own
// is therefore left open to influence the share modes checked next.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// With no flags MoveFileExW neither replaces an existing target nor falls back to copying, so
// false means that the rename itself was refused.
bool renameWorks(const fs::path& from, const fs::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
}

// Turns success into "ok" so that one comparison covers both outcomes and a failing test prints
// the message it got.
std::string errorText(const Status& s) {
  return s ? "ok" : s.error().text;
}

// A fresh tree under the temporary directory; "profile" in it is protected.
class GuardOnWine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that share the temporary directory out of each other's
    // trees.
    dir_ = fs::temp_directory_path() / ("guard-" + storage::randomID().substr(0, 12));
    fs::create_directories(dir_ / "a" / "b" / "c");
    fs::create_directories(dir_ / "profile");
  }
  void TearDown() override {
    // With an error code remove_all reports failure without throwing, so leftovers cannot hide the
    // result of the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string at(const fs::path& p) const { return base::fromPath(p); }

  fs::path dir_;
  // The protected directory here is a sibling of the test tree, so nothing under dir_ is refused
  // for being protected.
  NativeGuard guard_{files::windowsVolume(), {base::fromPath(fs::temp_directory_path() / "none")}};
  NativeGuard withProfile() const { return {files::windowsVolume(), {at(dir_ / "profile")}}; }
};

TEST_F(GuardOnWine, PinsHoldTheDirectoryAndEveryAncestorUntilReleased) {
  const fs::path c = dir_ / "a" / "b" / "c";
  auto pins = pinFileParents(guard_, at(c));
  ASSERT_TRUE(pins) << pins.error().text;
  // Windows will not rename a directory while a handle without delete sharing is open on it. The
  // loop goes from the deepest folder up to dir_, so a pin missing at one level shows as a rename
  // that works.
  for (const fs::path& held : {c, c.parent_path(), c.parent_path().parent_path(), dir_})
    EXPECT_FALSE(renameWorks(held, held.string() + "-moved")) << held;
  pins->release();
  for (const fs::path& held : {c, c.parent_path(), c.parent_path().parent_path()}) {
    EXPECT_TRUE(renameWorks(held, held.string() + "-moved")) << held;
    // Each folder gets its name back before its parent is tried, so each step acts on the tree as
    // SetUp made it.
    EXPECT_TRUE(renameWorks(held.string() + "-moved", held)) << held;
  }
}

TEST_F(GuardOnWine, CreationIsExclusiveAndNothingIsOverwritten) {
  const fs::path file = dir_ / "a" / "kept.txt";
  write(file, "original");
  constexpr std::uint32_t kCreateOnly = kOpenWrite | kOpenCreate;
  // Create without exclusive could mean opening what is there. The guard refuses with its own
  // message instead of truncating the file.
  auto refused = nativeFileOpen(guard_, at(file), kCreateOnly, 0600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, message::kOverwriteNotAllowed);
  // The exclusive flag takes another way to refusal, with a text that says the name exists. The
  // content check below covers both attempts.
  auto taken = nativeFileOpen(guard_, at(file), kCreateOnly | kOpenExclusive, 0600);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text.find("exists"), std::string::npos) << taken.error().text;
  EXPECT_EQ(read(file), "original");

  const fs::path fresh = dir_ / "a" / "new.txt";
  auto created = nativeFileOpen(guard_, at(fresh), kCreateOnly | kOpenExclusive, 0600);
  ASSERT_TRUE(created) << created.error().text;
  const std::string bytes = "written";
  // The span covers the string's seven characters without its terminator, which is what the read
  // after closing expects.
  ASSERT_TRUE(created->write(std::as_bytes(std::span(bytes))));
  // Open without write or delete sharing: nobody replaces it meanwhile.
  EXPECT_FALSE(renameWorks(fresh, dir_ / "a" / "other.txt"));
  created->close();
  EXPECT_EQ(read(fresh), "written");
}

TEST_F(GuardOnWine, MovesByHandleNeverReplaceAndCheckTheVersion) {
  const fs::path from = dir_ / "a" / "from.txt";
  const fs::path taken = dir_ / "a" / "taken.txt";
  write(from, "source");
  write(taken, "destination");
  // No expected version is given, so the taken name alone causes this refusal. Both files are then
  // read to show that neither side was touched.
  EXPECT_EQ(errorText(nativeFileMove(guard_, at(from), at(taken), std::nullopt)),
            message::kMoveFailed);
  EXPECT_EQ(read(from), "source");
  EXPECT_EQ(read(taken), "destination");

  // The status taken here serves as the version the caller last saw.
  auto seen = checkLeaf(guard_.volume, at(from));
  ASSERT_TRUE(seen) << seen.error().text;
  // The content grows from 6 to 21 bytes, so the version differs even if both writes fall on the
  // same timestamp.
  write(from, "source, changed since");
  EXPECT_EQ(errorText(nativeFileMove(guard_, at(from), at(dir_ / "a" / "to.txt"), *seen)),
            message::kVersionChanged);

  // The same move with a status taken after the write goes through, which shows that the stale
  // version was what stopped it.
  seen = checkLeaf(guard_.volume, at(from));
  ASSERT_TRUE(seen);
  EXPECT_EQ(errorText(nativeFileMove(guard_, at(from), at(dir_ / "a" / "to.txt"), *seen)), "ok");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read(dir_ / "a" / "to.txt"), "source, changed since");
}

TEST_F(GuardOnWine, AHardLinkedFileIsNeitherOpenedNorMoved) {
  const fs::path file = dir_ / "a" / "linked.txt";
  write(file, "shared");
  // The second name lies outside folder "a", yet it is the same file: a change made through one
  // name would show through the other.
  ASSERT_TRUE(CreateHardLinkW((dir_ / "second.txt").c_str(), file.c_str(), nullptr));
  // Even a plain read open is refused. Opening and moving report different messages for the same
  // cause.
  auto opened = nativeFileOpen(guard_, at(file), 0, 0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, message::kLinkOrDirectory);
  EXPECT_EQ(errorText(nativeFileMove(guard_, at(file), at(dir_ / "a" / "x.txt"), std::nullopt)),
            message::kReparseOrHardlink);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(GuardOnWine, NothingInsideTheProfileIsReachedWhateverThePathSays) {
  const fs::path inside = dir_ / "profile" / "secret.txt";
  write(inside, "sealed");
  const NativeGuard guard = withProfile();
  // Three ways to write one path: as it is, through a ".." element, and in other letter case.
  std::vector<std::string> spellings = {at(inside), at(dir_ / "a" / ".." / "profile" / "secret.txt"),
                                        at(dir_ / "PROFILE" / "Secret.TXT")};
  // Wine makes up 8.3 names too: a short name does not look like the profile.
  wchar_t shortName[MAX_PATH];
  // On success the result is the length without the terminator. Zero means failure, and a value of
  // at least MAX_PATH means that the buffer was too small, so in both cases no short spelling is
  // added.
  const DWORD n = GetShortPathNameW(inside.c_str(), shortName, MAX_PATH);
  if (n > 0 && n < MAX_PATH)
    spellings.push_back(
        base::utf16ToUtf8(std::u16string_view(reinterpret_cast<char16_t*>(shortName), n)));
  for (const std::string& path : spellings) {
    auto opened = nativeFileOpen(guard, path, 0, 0);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().text, message::kProtectedOrUnresolved) << path;
    // Pinning must refuse by itself too, since it takes hold of directories without opening the
    // file first.
    auto pinned = pinFileParents(guard, path);
    ASSERT_FALSE(pinned) << path;
    EXPECT_EQ(pinned.error().text, message::kProtectedOrUnresolved) << path;
  }
  EXPECT_EQ(read(inside), "sealed");
}

TEST_F(GuardOnWine, NamesWindowsMapsToDevicesNeverOpenADevice) {
  // The grammar lets these through. The system may take them for devices
  // (Wine: "CON .txt" and "AUX .x") or for plain names; either way the guard
  // hands out nothing but a regular file inside the folder.
  for (const char* name : {"CON .txt", "COM\xC2\xB9", "LPT\xC2\xB2.log", "AUX .x"}) {
    SCOPED_TRACE(name);
    // The name check compares what stands before the first dot. "CON " with its space is not
    // "CON", and "COM\xC2\xB9" has five bytes where a port name has four.
    ASSERT_TRUE(relativeFilePath(name));
    // Joined as text, so the name reaches the guard byte for byte.
    const std::string path = at(dir_ / "a") + "\\" + name;
    // The second round opens for reading, and so meets whatever the first round created under that
    // name.
    for (const std::uint32_t flags : {kOpenWrite | kOpenCreate | kOpenExclusive, 0u}) {
      auto opened = nativeFileOpen(guard_, path, flags, 0600);
      // A refusal is a good outcome as well, so only a successful open is examined.
      if (!opened) continue;
      auto info = opened->information();
      ASSERT_TRUE(info);
      EXPECT_FALSE(info->special);
      EXPECT_TRUE(fs::exists(dir_ / "a" / base::toPath(name)));
    }
    auto leaf = checkLeaf(guard_.volume, path);
    EXPECT_TRUE(!leaf || (!leaf->special && fs::exists(dir_ / "a" / base::toPath(name))));
  }
}

TEST_F(GuardOnWine, TheAnchorAndTheCanonicalPathFollowTheFolderOnDisk) {
  const fs::path folder = dir_ / "a" / "b";
  auto canonical = canonicalNativePath(guard_, at(dir_ / "A" / "B"));
  ASSERT_TRUE(canonical) << canonical.error().text;
  // Both sides are folded because the letter case the system reports is not what is being tested.
  EXPECT_EQ(foldedNativePath(*canonical), foldedNativePath(at(folder)));
  auto before = nativeRootAnchor(guard_, at(folder));
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(before->size(), 25u);
  // Reading the anchor twice without a change must give the same text, or the difference checked
  // at the end would prove nothing.
  EXPECT_EQ(nativeRootAnchor(guard_, at(folder)).value(), *before);
  // Another folder in its place. The old one is kept (moved aside), since the
  // file system may give a freed file index to the next new entry.
  fs::rename(folder, dir_ / "a" / "moved-aside");
  fs::create_directories(folder);
  EXPECT_NE(nativeRootAnchor(guard_, at(folder)).value(), *before);
}

}  // namespace
}  // namespace velkoran::files
