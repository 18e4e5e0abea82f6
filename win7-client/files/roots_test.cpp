/*
 * Tests granted roots from three sides: the JSON record that stores them, the choosing of a folder
 * that creates them, and the resolving of a relative path inside them. The disk tests run on
 * FakeVolume, which logs calls and opened handles. Their fixture wires a FileStore to a
 * NativeGuard over that volume, grants C:\Work and clears the logs, so a test sees only what it
 * caused itself. Teardown then requires every handle to be closed exactly once. The record and
 * restore-menu tests need no disk.
 */
#include "win7-client/files/roots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win7-client/files/fake_volume_test.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace {

// Also true for an empty string, so the caller checks the length as well.
bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RootsRecord, CanonicalTextLeavesAnEmptyAnchorOut) {
  RootsRecord record{
      "dev-1",
      {{"id1", "C:\\Data", "Data", "1234abcd-0000000000000005"}, {"id2", "D:\\Old", "Old", ""}}};
  EXPECT_EQ(json::canonical(record).value(),
            R"({"device_id":"dev-1","roots":[)"
            R"({"id":"id1","path":"C:\\Data","name":"Data","anchor":"1234abcd-0000000000000005"},)"
            R"({"id":"id2","path":"D:\\Old","name":"Old"}]})");
  // The second root has no anchor key in the text, so equality here also shows that a missing key
  // reads back as an empty anchor.
  RootsRecord back;
  ASSERT_TRUE(json::lenient(json::canonical(record).value(), back));
  EXPECT_EQ(back.deviceId, "dev-1");
  EXPECT_EQ(back.roots, record.roots);
}

// The roots record as the build before read-only roots declared it.
struct EarlierRoot {
  std::string ID, Path, Name, Anchor;
  // There is no field for read_only here, so reading a newer record succeeds only if the lenient
  // reader passes over a key it does not know.
  static constexpr auto fields() {
    return json::fields(json::field("id", &EarlierRoot::ID),
                        json::field("path", &EarlierRoot::Path),
                        json::field("name", &EarlierRoot::Name),
                        json::field("anchor", &EarlierRoot::Anchor, json::kOmitEmpty));
  }
};
struct EarlierRecord {
  std::string deviceId;
  std::vector<EarlierRoot> roots;
  static constexpr auto fields() {
    return json::fields(json::field("device_id", &EarlierRecord::deviceId),
                        json::field("roots", &EarlierRecord::roots));
  }
};

// Each case runs in both directions: the record must give exactly this text, and the text must
// give the same roots back. The false case has no read_only key at all, which keeps the text of a
// writable root the same as before the flag existed.
TEST(RootsRecord, ReadOnlyIsWrittenOnlyWhenSetAndEitherBuildReadsTheOthersRecord) {
  const struct {
    bool readOnly;
    const char* text;
  } cases[] = {
      {false,
       R"({"device_id":"dev-1","roots":[{"id":"id1","path":"C:\\Data","name":"Data","anchor":"a"}]})"},
      {true,
       R"({"device_id":"dev-1","roots":[{"id":"id1","path":"C:\\Data","name":"Data","anchor":"a","read_only":true}]})"},
  };
  for (const auto& c : cases) {
    RootsRecord record{"dev-1", {{"id1", "C:\\Data", "Data", "a", c.readOnly}}};
    EXPECT_EQ(json::canonical(record).value(), c.text);
    RootsRecord back;
    ASSERT_TRUE(json::lenient(c.text, back));
    EXPECT_EQ(back.roots, record.roots);

    // The earlier build reads records the way storage::loadRecord does: the
    // same root, writable there as it always was.
    EarlierRecord earlier;
    ASSERT_TRUE(json::lenient(c.text, earlier)) << c.text;
    ASSERT_EQ(earlier.roots.size(), 1u);
    EXPECT_EQ(earlier.roots[0].ID, "id1");
    EXPECT_EQ(earlier.roots[0].Anchor, "a");
  }
  // Its record, read here: writable.
  RootsRecord fromEarlier;
  // The text of the writable case has exactly the keys that EarlierRecord and EarlierRoot declare,
  // so it serves as a record from that build.
  ASSERT_TRUE(json::lenient(cases[0].text, fromEarlier));
  EXPECT_FALSE(fromEarlier.roots.at(0).ReadOnly);
}

TEST(RootsRecord, OnlyTheSessionsOwnDeviceGetsItsRoots) {
  const RootsRecord record{"dev-1", {{"id1", "C:\\Data", "Data", "a"}}};
  EXPECT_EQ(grantedRoots(record, "dev-1"), record.roots);
  EXPECT_TRUE(grantedRoots(record, "dev-2").empty());
  EXPECT_TRUE(grantedRoots(record, "").empty());
  // An empty device identifier matches nothing, not even a record whose own identifier is empty.
  // Without this rule a session without an identity would get the roots of a record without one.
  EXPECT_TRUE(grantedRoots(RootsRecord{"", record.roots}, "").empty());
  // A record that could not be loaded grants nothing. The failure becomes an empty list, not an
  // error the caller has to handle.
  EXPECT_TRUE(grantedRoots(fail(ErrorKind::kNotFound, "missing"), "dev-1").empty());
}

TEST(RestoreChoices, OnlyLoadableRecordsStillInTheTrashInNameOrderAtMostAHundred) {
  // Records "t000" to "t249", in reverse; the entries of the even ones left
  // the trash (restored or removed), and "t003" does not load.
  std::vector<std::string> names = {"b-stray.txt"};
  for (int i = 249; i >= 0; --i)
    names.push_back("t" + std::to_string(1000 + i).substr(1) + ".dpapi");
  // Keeps the identifiers in the order they were loaded, which shows both the sorting and the
  // point where loading stops.
  std::vector<std::string> asked;
  const auto load = [&](std::string_view id) -> Result<TrashRecord> {
    asked.emplace_back(id);
    if (id == "t003" || !id.starts_with('t')) return fail(ErrorKind::kNotFound, "no record");
    return TrashRecord{"r1", "docs/" + std::string(id),
                       "C:\\Work\\.velkoran-trash\\" + std::string(id)};
  };
  // Reads the last digit of the stored path, which ends in the identifier: t001 counts as still in
  // the trash, t002 as gone.
  const auto inTrash = [](std::string_view stored) { return (stored.back() - '0') % 2 == 1; };

  const auto choices = restoreChoices(names, load, inTrash);
  ASSERT_EQ(choices.size(), kMaxRestoreChoices);
  EXPECT_EQ(choices.front().trashId, "t001");
  EXPECT_EQ(choices.front().record.Path, "docs/t001");
  EXPECT_EQ(choices[1].trashId, "t005") << "t003 does not load";
  // The odd numbers from 1 to 201 are 101 records; without t003 that leaves 100, so t201 takes the
  // last place.
  EXPECT_EQ(choices.back().trashId, "t201");
  EXPECT_EQ(asked.front(), "b-stray.txt") << "a name without the extension is its own id";
  EXPECT_EQ(asked.back(), "t201") << "nothing is loaded once the menu is full";

  EXPECT_TRUE(restoreChoices({}, load, inTrash).empty());
  // Both records load, but their even numbers mean that their entries have left the trash, so
  // loading alone does not make a choice.
  EXPECT_TRUE(restoreChoices({"t002.dpapi", "t004.dpapi"}, load, inTrash).empty());
}

// The engine's view of a disk: a granted folder C:\Work, the client's own
// directories, and a store wired to the guard as the program wires it.
class Roots : public ::testing::Test {
 protected:
  static constexpr const char* kProfile = "C:\\Users\\Bob\\AppData\\Local\\Velkoran";
  static constexpr const char* kProgram = "C:\\Program Files\\Velkoran";

  // Lays out the disk before granting anything, because choosing a root reads the folder from the
  // volume. C:\secret.txt lies beside the root as the target for escape attempts, and Z: is a
  // drive mapped to a network share.
  Roots() {
    fs.mkdir(kProfile);
    fs.addFile(std::string(kProgram) + "\\velkoran.exe", "MZ");
    fs.addFile("C:\\Work\\notes.txt", "notes");
    fs.mkdir("C:\\Work\\sub");
    fs.addFile("C:\\secret.txt", "outside");
    fs.addDrive("Z:", 0x77777777, "\\\\server\\share");
    fs.mkdir("Z:\\Shared");
    wireNativeGuard(store, guard);
    auto chosen = chooseRoot(guard, "C:\\Work", {});
    EXPECT_TRUE(chosen) << chosen.error().text;
    if (chosen) store.Roots = *chosen;
    // Throws if choosing failed and the list is empty, so no test body goes on with a root that
    // was never granted.
    work = store.Roots.at(0);
    // Choosing C:\Work opened handles of its own. Left in the logs, they would break the tests
    // that expect no call at all.
    fs.calls.clear();
    fs.opened.clear();
  }

  // Runs after the test body has returned, when its local pins and files are already destroyed, so
  // a handle still open here is a leak.
  void TearDown() override {
    EXPECT_EQ(fs.openHandles(), 0u) << "a handle was left open";
    EXPECT_EQ(fs.badCloses, 0) << "a handle was closed twice";
  }

  // Every handle opened so far lies in the root, or is the root or one of its ancestors.
  void expectNothingOutside(const FileRoot& root, const std::string& what) {
    const auto rootKey = foldedNativePath(root.Path);
    for (const auto& path : fs.opened) {
      const auto k = foldedNativePath(path);
      const bool within = k == rootKey || k.starts_with(rootKey + "\\") ||
                          rootKey.starts_with(k == "c:\\" ? k : k + "\\");
      EXPECT_TRUE(within) << what << " opened " << path;
    }
  }

  // The order of these members matters: the guard is built on the volume and the store is wired to
  // the guard, so each must exist before the next one uses it.
  FakeVolume fs;
  NativeGuard guard{fs, {kProfile, kProgram}};
  FileStore store;
  FileRoot work;
};

TEST_F(Roots, AnchorIsVolumeSerialAndFileIndex) {
  FakeVolume fresh;
  fresh.mkdir("C:\\First");
  fresh.addDrive("D:", 0xbeef);
  NativeGuard plain{fresh, {}};
  // The text is the volume serial in eight hex digits, a dash and the file index in sixteen,
  // padded with zeros: the serial 0xbeef of drive D: becomes 0000beef.
  EXPECT_EQ(nativeRootAnchor(plain, "C:\\First").value(), "1234abcd-0001000000000010");
  EXPECT_EQ(nativeRootAnchor(plain, "D:\\").value(), "0000beef-0000000000000005");
  EXPECT_EQ(fresh.calls.back().access, 0x80u);
  EXPECT_EQ(fresh.openHandles(), 0u);

  EXPECT_EQ(nativeRootAnchor(plain, "C:\\Missing").error().kind, ErrorKind::kNotFound);
  fresh.addJunction("C:\\Jump", "C:\\First");
  // A junction is refused, not followed; otherwise the anchor would be that of C:\First under
  // another path.
  EXPECT_EQ(nativeRootAnchor(plain, "C:\\Jump").error().text, message::kReparseOrHardlink);
  // The two failures above must close what they opened, just as the successes did.
  EXPECT_EQ(fresh.openHandles(), 0u);
}

TEST_F(Roots, ChoosingAFolderAddsItsCanonicalPathNameAnchorAndIdentifier) {
  // Eight digits, a dash and sixteen digits make 25 characters.
  ASSERT_EQ(work.Anchor.size(), 25u);
  EXPECT_EQ(work.Path, "C:\\Work");
  EXPECT_EQ(work.Name, "Work");
  EXPECT_EQ(work.Anchor, nativeRootAnchor(guard, "C:\\Work").value());
  // The identifier is derived from the canonical path and the anchor, so another folder at the
  // same path gets another identifier.
  EXPECT_EQ(work.ID, rootID("C:\\Work|" + work.Anchor));
  EXPECT_EQ(work.ID.size(), 24u);
  EXPECT_TRUE(isLowerHex(work.ID));

  fs.mkdir("C:\\Documents and Settings\\Мои файлы");
  fs.addShortName("C:\\DOCUME~1", "C:\\Documents and Settings");
  // The choice differs from the disk in case, slashes, short name and a trailing slash. The root
  // must still carry the long path as the volume spells it, since path and identifier are built
  // from that.
  auto roots = chooseRoot(guard, "c:/docume~1/МОИ ФАЙЛЫ/", store.Roots);
  ASSERT_TRUE(roots) << roots.error().text;
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ(roots->at(0), work);
  EXPECT_EQ(roots->at(1).Path, "C:\\Documents and Settings\\Мои файлы");
  EXPECT_EQ(roots->at(1).Name, "Мои файлы");
}

TEST_F(Roots, ChoosingRefusesWhatTheGuardRefuses) {
  fs.mkdir("C:\\Work\\Real");
  fs.addJunction("C:\\Work\\Jump", "C:\\Work\\Real");
  // The network folder is refused under its drive letter and under its share name, but with
  // different codes. The last path has 3 + 238 = 241 characters.
  const struct {
    std::string chosen;
    std::string_view code;
  } cases[] = {
      {"Z:\\Shared", message::kProtectedOrUnresolved},
      {"\\\\server\\share\\Shared", message::kUnsupportedPath},
      {"C:\\Work\\Jump", message::kReparseOrHardlink},
      {kProfile, message::kProtectedOrUnresolved},
      {"C:\\" + std::string(238, 'x'), message::kUnsupportedPath},
  };
  for (const auto& c : cases) {
    auto roots = chooseRoot(guard, c.chosen, store.Roots);
    ASSERT_FALSE(roots) << c.chosen;
    EXPECT_EQ(roots.error().text, c.code) << c.chosen;
  }
}

TEST_F(Roots, AProtectedDirectoryKnownByItsShortNameIsRefusedByTheChosenPath) {
  // The final path does not look like the short spelling the system gave for
  // the profile; the chosen path does.
  fs.addShortName("C:\\Users\\Bob\\APPDAT~1", "C:\\Users\\Bob\\AppData");
  NativeGuard shortGuard{fs, {"C:\\Users\\Bob\\APPDAT~1\\Local\\Velkoran", kProgram}};
  auto roots = chooseRoot(shortGuard, "C:\\Users\\Bob\\APPDAT~1\\Local\\Velkoran", {});
  ASSERT_FALSE(roots);
  // The code tells the checks apart: the profile chosen by its long name is refused as
  // kProtectedOrUnresolved in the test above, while here the match on the chosen spelling answers.
  EXPECT_EQ(roots.error().text, message::kProtectedApplicationPath);
}

TEST_F(Roots, ThirtyTwoRootsAtMostButReChoosingAGrantedOneAlwaysWorks) {
  std::vector<FileRoot> roots = store.Roots;
  // Starts at 1 because C:\Work already takes the first of the 32 places.
  for (int i = 1; i < 32; ++i) {
    const auto dir = "C:\\Folder" + std::to_string(i);
    fs.mkdir(dir);
    auto next = chooseRoot(guard, dir, roots);
    ASSERT_TRUE(next) << i << ": " << next.error().text;
    roots = *next;
  }
  ASSERT_EQ(roots.size(), 32u);

  fs.mkdir("C:\\Folder32");
  auto refused = chooseRoot(guard, "C:\\Folder32", roots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, message::kTooManyRoots);

  // The granted folder was replaced on disk; choosing it again re-anchors it in place.
  ASSERT_TRUE(fs.removeByOtherProgram("C:\\Work"));
  // The new folder has the old path but another file index, so its anchor changes, and with it the
  // identifier.
  fs.mkdir("C:\\Work");
  auto again = chooseRoot(guard, "C:\\WORK", roots);
  ASSERT_TRUE(again) << again.error().text;
  ASSERT_EQ(again->size(), 32u);
  EXPECT_EQ(again->at(0).Path, "C:\\Work");
  EXPECT_NE(again->at(0).Anchor, work.Anchor);
  EXPECT_NE(again->at(0).ID, work.ID);
  EXPECT_EQ(again->at(0).ID, rootID("C:\\Work|" + again->at(0).Anchor));
  // Choosing one root again must not move or change the others.
  for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(again->at(i), roots[i]);
}

TEST_F(Roots, TheSameFolderInAnotherCaseIsReAnchoredKeepingItsName) {
  auto twice = chooseRoot(guard, "c:\\work", store.Roots);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 1u);
  EXPECT_EQ(twice->at(0), work);  // same folder on disk: same identifier

  // A record written with another spelling of the path and a name of its own.
  FileRoot stored{"old-id", "C:\\WORK", "My work", "00000000-0000000000000000"};
  auto reanchored = chooseRoot(guard, "C:\\Work", {stored});
  ASSERT_TRUE(reanchored);
  ASSERT_EQ(reanchored->size(), 1u);
  EXPECT_EQ(reanchored->at(0).Name, "My work");
  EXPECT_EQ(reanchored->at(0).Anchor, work.Anchor);
  EXPECT_EQ(reanchored->at(0).ID, work.ID);

  // The read-only flag survives as well; if it were dropped, choosing the folder again would
  // quietly make it writable.
  stored.ReadOnly = true;
  EXPECT_TRUE(chooseRoot(guard, "C:\\Work", {stored}).value().at(0).ReadOnly);
}

TEST_F(Roots, ResolveJoinsTheRelativePathToTheRoot) {
  EXPECT_EQ(store.resolve(work.ID, "").value(), "C:\\Work");
  EXPECT_EQ(store.resolve(work.ID, "sub/notes.txt").value(), "C:\\Work\\sub\\notes.txt");

  store.Roots.push_back({"driveroot", "D:\\", "D:\\", ""});
  // This root has no anchor, so the check would refuse it before the joining could be seen.
  store.ValidateRoot = nullptr;  // without it roots are not re-checked
  EXPECT_EQ(store.resolve("driveroot", "a/b").value(), "D:\\a\\b");

  for (const std::string& resource :
       std::vector<std::string>{"unknown", "", std::string(24, 'f')}) {
    auto resolved = store.resolve(resource, "notes.txt");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text, message::kResourceNotGranted);
  }
  auto upper = work.ID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An identifier made of digits alone would not change in upper case, and the next check would
  // then prove nothing.
  ASSERT_NE(upper, work.ID);  // the comparison is exact
  EXPECT_EQ(store.resolve(upper, "notes.txt").error().text, message::kResourceNotGranted);
  // The path is checked before the root is looked for.
  EXPECT_EQ(store.resolve("unknown", "../x").error().text, message::kInvalidRelativePath);
}

TEST_F(Roots, ResolveRefusesProtectedPathsInsideARoot) {
  // A folder that contains the protected profile may be granted; the protection applies to each
  // path resolved below it.
  auto users = chooseRoot(guard, "C:\\Users\\Bob", store.Roots);
  ASSERT_TRUE(users) << users.error().text;
  store.Roots = *users;
  // A reference into the vector, valid only as long as the list of roots is not changed.
  const auto& bob = store.Roots.back();
  EXPECT_TRUE(store.resolve(bob.ID, "AppData/Local"));
  // The second path differs in case and goes one level deeper, so protection must ignore case and
  // cover everything below the directory.
  for (const char* path : {"AppData/Local/Velkoran", "AppData/Local/VELKORAN/keys.dpapi"}) {
    auto resolved = store.resolve(bob.ID, path);
    ASSERT_FALSE(resolved) << path;
    EXPECT_EQ(resolved.error().text, message::kProtectedApplicationPath) << path;
  }
  store.Protected = nullptr;  // without it nothing counts as protected
  EXPECT_TRUE(store.resolve(bob.ID, "AppData/Local/Velkoran"));
}

TEST_F(Roots, AReplacedRootFolderFailsUntilChosenAgain) {
  ASSERT_TRUE(fs.removeByOtherProgram("C:\\Work"));
  fs.mkdir("C:\\Work\\sub");
  // The empty path means the root itself, which must fail like any entry below it.
  for (const char* path : {"", "sub"}) {
    auto resolved = store.resolve(work.ID, path);
    ASSERT_FALSE(resolved) << path;
    EXPECT_EQ(resolved.error().text, message::kRootChanged) << path;
  }
  auto again = chooseRoot(guard, "C:\\Work", store.Roots);
  ASSERT_TRUE(again);
  store.Roots = *again;
  EXPECT_NE(store.Roots[0].ID, work.ID);
  // The old identifier does not carry over to the new folder: whoever still holds it is refused
  // until told the new one.
  EXPECT_EQ(store.resolve(work.ID, "sub").error().text, message::kResourceNotGranted);
  EXPECT_EQ(store.resolve(store.Roots[0].ID, "sub").value(), "C:\\Work\\sub");
}

TEST_F(Roots, AnchorCheckRefusesAMissingFolderAndARootWithoutAnchor) {
  EXPECT_TRUE(checkRootAnchor(guard, work));
  auto unanchored = work;
  unanchored.Anchor.clear();
  // A root without an anchor cannot be compared with the disk, so it is refused, not accepted
  // unchecked.
  EXPECT_EQ(checkRootAnchor(guard, unanchored).error().text, message::kRootChanged);
  ASSERT_TRUE(fs.renameByOtherProgram("C:\\Work", "C:\\Work-moved"));
  EXPECT_EQ(checkRootAnchor(guard, work).error().text, message::kRootChanged);
  // The folder itself moved back: the same folder again.
  ASSERT_TRUE(fs.renameByOtherProgram("C:\\Work-moved", "C:\\Work"));
  // Renaming keeps the file index, so the old anchor fits again and no new choice is needed.
  EXPECT_TRUE(checkRootAnchor(guard, work));
}

// What a peer may send as a relative path to climb out of a root.
TEST_F(Roots, EscapesAreRefusedBeforeAnythingIsOpened) {
  const std::string invalid(message::kInvalidRelativePath);
  const std::string reserved(message::kReservedDeviceName);
  // The path with a NUL passes its length, 9 + 1 + 4 = 14, because a plain literal would end at
  // "notes.txt", which is a valid path. The long one has 4 + 1021 = 1025 characters.
  const struct {
    std::string path;
    std::string code;
  } cases[] = {
      {"..", invalid},
      {"../secret.txt", invalid},
      {"sub/../../secret.txt", invalid},
      {"sub/../notes.txt", invalid},
      {"..\\secret.txt", invalid},
      {"sub\\..\\..\\secret.txt", invalid},
      {"C:\\secret.txt", invalid},
      {"C:secret.txt", invalid},
      {"C:", invalid},
      {"/secret.txt", invalid},
      {"//server/share/x", invalid},
      {"\\\\server\\share\\x", invalid},
      {"\\\\?\\C:\\secret.txt", invalid},
      {"\\\\.\\PhysicalDrive0", invalid},
      {"notes.txt:hidden", invalid},
      {"notes.txt::$DATA", invalid},
      {"notes.txt.", invalid},
      {"notes.txt ", invalid},
      {"sub. /x", invalid},
      {"...", invalid},
      {" ../secret.txt", invalid},
      {"sub/./notes.txt", invalid},
      {"notes.txt/", invalid},
      {"sub//notes.txt", invalid},
      {std::string("notes.txt\0.jpg", 14), invalid},
      {"a\nb", invalid},
      {"*", invalid},
      {"note?.txt", invalid},
      {"sub/" + std::string(1021, 'a'), invalid},
      {".velkoran-trash/anything", invalid},
      {"CON", reserved},
      {"sub/aux.txt", reserved},
      {"nul.tar.gz", reserved},
      {"Lpt3", reserved},
  };
  for (const auto& c : cases) {
    auto resolved = store.resolve(work.ID, c.path);
    // The message reads the resolved path only when the assertion fails, which is when there is
    // one.
    ASSERT_FALSE(resolved) << "'" << c.path << "' resolved to " << *resolved;
    EXPECT_EQ(resolved.error().text, c.code) << "'" << c.path << "'";
  }
  EXPECT_TRUE(fs.calls.empty()) << "nothing may be opened for a refused path";
  EXPECT_EQ(fs.content("C:\\secret.txt"), "outside");
}

TEST_F(Roots, LookAlikesOfEscapesStayInsideTheRoot) {
  // Percent signs are not decoded, and the Unicode dots and slashes are ordinary characters here,
  // so these are plain names inside the root. COM0, LPT10 and console.txt only resemble reserved
  // names.
  for (const std::string path :
       {"%2e%2e/secret.txt", "..%2fsecret.txt", "..%5csecret.txt", "\uff0e\uff0e/secret.txt",
        "\u2024\u2024/secret.txt", "sub/.. x", "\u2215secret.txt", "..\u2216secret.txt", "COM0",
        "LPT10", "console.txt"}) {
    // Cleared for each path, so a handle outside the root is reported against the path that caused
    // it.
    fs.opened.clear();
    auto resolved = store.resolve(work.ID, path);
    ASSERT_TRUE(resolved) << path << ": " << resolved.error().text;
    EXPECT_TRUE(foldedNativePath(*resolved).starts_with("c:\\work\\")) << *resolved;
    auto pins = store.pinParent(*resolved);
    // Many of these paths name a parent folder that does not exist, so failing to pin is allowed;
    // what counts is where handles were opened on the way.
    if (pins) {
      auto created = store.Open(*resolved, 0xC1, 0x180);
      EXPECT_TRUE(created || created.error().kind == ErrorKind::kNotFound) << path;
    }
    expectNothingOutside(work, path);
  }
  EXPECT_EQ(fs.content("C:\\secret.txt"), "outside");
}

TEST_F(Roots, DeviceNamesTheGrammarLetThroughAreRefusedOnceOpened) {
  // Windows takes these for devices although no component is a reserved name.
  for (const std::string name : {"CON .txt", "COM\u00b9", "LPT\u00b2.log", "nul .txt"}) {
    fs.addDevice("C:\\Work\\" + name);
    auto resolved = store.resolve(work.ID, name);
    // Resolving has to succeed here, because it judges only the text. The refusals below come from
    // looking at the entry itself.
    ASSERT_TRUE(resolved) << name << ": " << resolved.error().text;

    auto leaf = checkLeaf(fs, *resolved);
    ASSERT_FALSE(leaf) << name;
    EXPECT_EQ(leaf.error().text, message::kLinkOrSpecial) << name;
    // The same refusal is expected for each set of flags, so none of them gets around the check on
    // the opened handle.
    for (std::uint32_t flags : {0u, 0x1u, 0xC1u}) {
      auto file = store.Open(*resolved, flags, 0x180);
      ASSERT_FALSE(file) << name;
      EXPECT_EQ(file.error().text, message::kLinkOrDirectory) << name;
    }
    // A move reports its own code, unlike the status check and the opening above.
    auto moved = store.Move(*resolved, "C:\\Work\\renamed", std::nullopt);
    ASSERT_FALSE(moved) << name;
    EXPECT_EQ(moved.error().text, message::kReparseOrHardlink) << name;
  }
}

TEST_F(Roots, CheckLeafGivesTheEntrysOwnStatusAndRefusesLinks) {
  fs.addJunction("C:\\Work\\jump", "C:\\Work\\sub");
  fs.addSymlink("C:\\Work\\notes-link.txt", "C:\\Work\\notes.txt");
  fs.addSymlink("C:\\Work\\dir-link", "C:\\Work\\sub", true);
  for (const char* link : {"C:\\Work\\jump", "C:\\Work\\notes-link.txt", "C:\\Work\\dir-link"}) {
    auto leaf = checkLeaf(fs, link);
    ASSERT_FALSE(leaf) << link;
    EXPECT_EQ(leaf.error().text, message::kLinkOrSpecial) << link;
  }
  auto missing = checkLeaf(fs, "C:\\Work\\missing.txt");
  ASSERT_FALSE(missing);
  // The error of the volume is passed on unchanged, so a caller can still tell a missing entry
  // from a refused one.
  EXPECT_EQ(missing.error(), fs.entryStatus("C:\\Work\\missing.txt").error());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

  auto dir = checkLeaf(fs, "C:\\Work\\sub");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->directory());
  auto file = checkLeaf(fs, "C:\\Work\\notes.txt");
  ASSERT_TRUE(file);
  // The version starts with the size: "notes" has five bytes, hence "5-".
  EXPECT_EQ(fileVersion(*file).substr(0, 2), "5-");
  EXPECT_TRUE(fs.opened.empty()) << "status is read by path";
}

TEST_F(Roots, PinParentNeedsTheWholeGuard) {
  auto pins = store.pinParent("C:\\Work\\sub\\notes.txt");
  ASSERT_TRUE(pins) << pins.error().text;
  // The last folder opened is the parent; the file itself is not touched and need not exist.
  EXPECT_EQ(fs.opened.back(), "C:\\Work\\sub");
  pins->release();

  const auto wired = [this] {
    auto s = std::make_unique<FileStore>();
    wireNativeGuard(*s, guard);
    return s;
  };
  // Each round takes a freshly wired store and removes one hook, so the refusal can only come from
  // that one.
  for (int missing = 0; missing < 3; ++missing) {
    auto partial = wired();
    if (missing == 0) partial->Pin = nullptr;
    if (missing == 1) partial->Open = nullptr;
    if (missing == 2) partial->Move = nullptr;
    fs.calls.clear();
    auto refused = partial->pinParent("C:\\Work\\notes.txt");
    ASSERT_FALSE(refused) << missing;
    EXPECT_EQ(refused.error().text, message::kGuardUnavailable);
    // The refusal comes before any call to the volume, so a partly wired store never holds a pin.
    EXPECT_TRUE(fs.calls.empty());
  }
}

// One command's worth of work through the store: the version taken by path
// before a move is the one the move checks through its handle.
TEST_F(Roots, AMoveChecksTheStatusTakenByPath) {
  const auto from = store.resolve(work.ID, "notes.txt").value();
  const auto to = store.resolve(work.ID, "sub/notes.txt").value();
  auto pins = store.pinParent(to);
  ASSERT_TRUE(pins);
  // Taken before the write below, so this status is out of date by the time of the first move.
  const auto seen = checkLeaf(fs, from).value();
  {
    // The block closes the writer before the move. Four bytes are written over "notes", which
    // becomes "mores": the size stays five, so a comparison of sizes alone would miss the change.
    auto writer = store.Open(from, kOpenWrite, 0);
    ASSERT_TRUE(writer);
    const std::string more = "more";
    ASSERT_TRUE(writer->write({reinterpret_cast<const std::byte*>(more.data()), more.size()}));
  }
  auto stale = store.Move(from, to, seen);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, message::kVersionChanged);
  // The same move passes with a status taken after the write, so only the outdated one was the
  // obstacle.
  EXPECT_TRUE(store.Move(from, to, checkLeaf(fs, from).value()));
  EXPECT_EQ(fs.content("C:\\Work\\sub\\notes.txt"), "mores");
}

}  // namespace
}  // namespace velkoran::files
