// The commands that change files: folders made, chunks written, moves,
// copies of a file, the trash and its restore, the trash kept out of reach,
// and what a command killed at each persisted step leaves behind.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "win7-client/files/changes_fixture_test.hpp"

namespace velkoran::files::test {
namespace {

// ---------------------------------------------------------------- file.mkdir

TEST_F(FileChanges, MakeFolderCreatesOnlyANewFolder) {
  // Both names serve as taken targets further down: a file and a folder in the way must give the
  // same kExists answer, and neither may be touched.
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.mkdir("C:\\Work\\dir");
  auto made = exec("file.mkdir", {{"path", "new"}});
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, (json::Value{{"created", true}, {"path", "new"}}));
  EXPECT_TRUE(fs.entryStatus("C:\\Work\\new").value().directory());
  // Only the last element is ever made: new/inner works because new exists by now, while missing/x
  // in the table below is refused and creates no parent.
  auto inner = exec("file.mkdir", {{"path", "new/inner"}});
  ASSERT_TRUE(inner) << inner.error().text;
  EXPECT_EQ(*inner, (json::Value{{"created", true}, {"path", "new/inner"}}));
  EXPECT_TRUE(fs.entryStatus("C:\\Work\\new\\inner").value().directory());

  // Asking the volume itself to make the taken folder yields the system's own error text, so the
  // cases check that the command passes that text on instead of wording its own. The call changes
  // nothing, since dir already exists.
  const auto taken = fs.createDirectory("C:\\Work\\dir").error();
  // The empty path names the granted root, which is refused before the disk is asked. DIR differs
  // from dir only in letter case and still counts as taken, because names on the volume ignore
  // case.
  const struct {
    std::string path;
    ErrorKind kind;
    std::string text;
  } refused[] = {
      {"", ErrorKind::kFailure, std::string(message::kRootMutation)},
      {"dir", ErrorKind::kExists, taken.text},
      {"DIR", ErrorKind::kExists, taken.text},
      {"a.txt", ErrorKind::kExists, taken.text},
      {"missing/x", ErrorKind::kNotFound, "The system cannot find the file specified."},
  };
  for (const auto& c : refused) {
    auto result = exec("file.mkdir", {{"path", c.path}});
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path;
    EXPECT_EQ(result.error().text, c.text) << c.path;
  }
  // The refusals leave no trace: the file in the way keeps its bytes, no missing parent appears,
  // and dir is still empty.
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "abc");
  EXPECT_FALSE(fs.exists("C:\\Work\\missing"));
  EXPECT_EQ(treeOf("C:\\Work\\dir"), (std::map<std::string, std::string>{}));
}

// ---------------------------------------------------------------- file.write

TEST_F(FileChanges, WriteRefusesABadTargetOrChunkBeforeTouchingTheDisk) {
  // The parent folder exists, so no refusal below can be put down to a missing folder; the write
  // at the end of the test succeeds in the same place.
  fs.mkdir("C:\\Work\\in");
  // A chunk that would be accepted as it stands. Most cases put one changed key over it, so the
  // changed key alone accounts for the refusal.
  const json::Value hello = merged(chunkOf("hello"), {{"path", "in/up.bin"}});
  std::string upper = protocol::hash("hello");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest in this case is the right one for these three bytes, so only the alphabet of the
  // data, - and _ in place of + and /, can cause the refusal.
  const std::string urlSafeBytes = "\xfb\xff\xbf";  // "+/+/" in the standard alphabet
  // The base64 cases keep the right digest for "hello", whose exact form is aGVsbG8=. A lenient
  // decoder would still get the same five bytes from aGVsbG8 or from aGVsbG9=, where 9 is 61
  // (111101) instead of 60 (111100) and sets a bit that padding leaves unused. Decoding must
  // therefore insist on the one canonical spelling.
  const struct {
    std::string name;
    json::Value args;
    std::string code;
  } cases[] = {
      {"the root itself", chunkOf("hello"), std::string(message::kInvalidWriteTarget)},
      {"a negative offset", merged(hello, {{"offset", -1}}),
       std::string(message::kInvalidWriteTarget)},
      {"4097 bytes", merged(chunkOf(std::string(4097, 'x')), {{"path", "in/up.bin"}}),
       std::string(message::kChunkHashMismatch)},
      {"base64 without padding", merged(hello, {{"data", "aGVsbG8"}}),
       std::string(message::kChunkHashMismatch)},
      {"base64 with stray trailing bits", merged(hello, {{"data", "aGVsbG9="}}),
       std::string(message::kChunkHashMismatch)},
      {"base64 with a space", merged(hello, {{"data", "aGVs bG8="}}),
       std::string(message::kChunkHashMismatch)},
      {"the URL-safe alphabet",
       {{"path", "in/up.bin"}, {"data", "-_-_"}, {"sha256", protocol::hash(urlSafeBytes)}},
       std::string(message::kChunkHashMismatch)},
      {"the digest of other bytes", merged(hello, {{"sha256", protocol::hash("hellO")}}),
       std::string(message::kChunkHashMismatch)},
      {"an upper-case digest", merged(hello, {{"sha256", upper}}),
       std::string(message::kChunkHashMismatch)},
      {"no digest",
       {{"path", "in/up.bin"}, {"data", protocol::encode("hello")}},
       std::string(message::kChunkHashMismatch)},
      {"no data for a digest of bytes",
       {{"path", "in/up.bin"}, {"sha256", protocol::hash("x")}},
       std::string(message::kChunkHashMismatch)},
  };
  // The target must be absent after each refusal, not merely empty: a file created before the
  // chunk was checked would make a corrected retry at offset 0 fail as already existing.
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(exec("file.write", c.args)), c.code) << c.name;
    EXPECT_FALSE(fs.exists("C:\\Work\\in\\up.bin")) << c.name;
  }
  EXPECT_TRUE(fs.flushed.empty());

  // 4096 bytes is the largest chunk accepted, one less than the refused 4097. It goes to the path
  // the cases used, which shows that the path was never the reason for a refusal.
  const auto full = bytesOf(4096);
  auto written = exec("file.write", merged(chunkOf(full), {{"path", "in/up.bin"}}));
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->at("written"), 4096);
  EXPECT_EQ(fs.content("C:\\Work\\in\\up.bin"), full);
}

// Offset 0 without a version creates the file; a later offset appends and has to bring the version
// that the previous answer returned. The returned offset is the new end of the file, so a caller
// can feed offset and version straight into the next chunk.
TEST_F(FileChanges, WriteBuildsAFileChunkByChunkAndFlushesEach) {
  const std::string first = "hello ";
  // 4096 bytes are sixteen full rounds of all 256 values, because the step of 131 in bytesOf is
  // odd. Zero bytes, line ends and bytes above 127 all have to arrive unchanged.
  const auto second = bytesOf(4096, 7);
  auto opened = exec("file.write", merged(chunkOf(first), {{"path", "up.bin"}}));
  ASSERT_TRUE(opened) << opened.error().text;
  // Read from the volume after the write, so the comparison below proves that the answer carries
  // the version of the file with the chunk already in it, not the one from before.
  const auto v1 = versionOf("C:\\Work\\up.bin");
  EXPECT_EQ(*opened, (json::Value{{"written", 6},
                                  {"offset", 6},
                                  {"version", v1},
                                  {"chunk_sha256", protocol::hash(first)}}));
  EXPECT_EQ(fs.flushed, std::vector<std::string>{"C:\\Work\\up.bin"});

  auto appended =
      exec("file.write",
           merged(chunkOf(second), {{"path", "up.bin"}, {"offset", 6}, {"expected_version", v1}}));
  ASSERT_TRUE(appended) << appended.error().text;
  // The offset counts from the start of the file, 6 + 4096 = 4102, while written counts this chunk
  // alone. The digest too covers just the chunk, not the whole file.
  EXPECT_EQ(*appended, (json::Value{{"written", 4096},
                                    {"offset", 4102},
                                    {"version", versionOf("C:\\Work\\up.bin")},
                                    {"chunk_sha256", protocol::hash(second)}}));
  EXPECT_NE(appended->at("version"), v1);
  EXPECT_EQ(fs.content("C:\\Work\\up.bin"), first + second);
  // The same path appears twice: one flush for each chunk, not a single one at the end.
  EXPECT_EQ(fs.flushed, (std::vector<std::string>{"C:\\Work\\up.bin", "C:\\Work\\up.bin"}));

  // An absent "data" key counts as zero bytes, and it passes only because the digest is that of
  // the empty string. With a digest of other bytes the same omission is refused, as in the table
  // of bad chunks above.
  auto empty = exec("file.write", {{"path", "empty.txt"}, {"sha256", std::string(kEmptyDigest)}});
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(*empty, (json::Value{{"written", 0},
                                 {"offset", 0},
                                 {"version", versionOf("C:\\Work\\empty.txt")},
                                 {"chunk_sha256", std::string(kEmptyDigest)}}));
  EXPECT_EQ(fs.content("C:\\Work\\empty.txt"), "");
}

// An append is accepted only if its offset equals the current size and its version equals the
// current version. Each case breaks one of these conditions, or names something that is not an
// appendable file, and the last write satisfies both.
TEST_F(FileChanges, AnAppendNamesTheSizeAndTheVersionItSaw) {
  // Two chunks of three bytes leave the file at six, with v1 belonging to the first three and v2
  // to all six. That gives the cases a version that was once right and is now stale.
  ASSERT_TRUE(exec("file.write", merged(chunkOf("abc"), {{"path", "up.bin"}})));
  const auto v1 = versionOf("C:\\Work\\up.bin");
  ASSERT_TRUE(
      exec("file.write",
           merged(chunkOf("def"), {{"path", "up.bin"}, {"offset", 3}, {"expected_version", v1}})));
  const auto v2 = versionOf("C:\\Work\\up.bin");
  fs.mkdir("C:\\Work\\dir");
  // An attempt to create over the taken name fetches the volume's own error text. It fails, so
  // there is no handle to close and the file stays as it was.
  const auto taken = fs.open("C:\\Work\\up.bin", kGenericWrite, 0, kCreateNew, 0).error();

  // It carries neither offset nor version. Used as it is, the chunk asks for a new file at offset
  // 0, which the last case runs into.
  const json::Value next = merged(chunkOf("ghi"), {{"path", "up.bin"}});
  const struct {
    std::string name;
    json::Value args;
    std::string code;
  } cases[] = {
      {"one byte short", merged(next, {{"offset", 5}, {"expected_version", v2}}),
       std::string(message::kVersionChanged)},
      {"one byte past", merged(next, {{"offset", 7}, {"expected_version", v2}}),
       std::string(message::kVersionChanged)},
      {"the version before the previous chunk",
       merged(next, {{"offset", 6}, {"expected_version", v1}}),
       std::string(message::kVersionChanged)},
      {"no version", merged(next, {{"offset", 6}}), std::string(message::kVersionChanged)},
      {"a folder",
       merged(next,
              {{"path", "dir"}, {"offset", 1}, {"expected_version", versionOf("C:\\Work\\dir")}}),
       std::string(message::kVersionChanged)},
      {"offset 0 on an existing file", next, taken.text},
  };
  // The version is compared as well as the content, so that a refused append which rewrote the
  // same bytes or only touched the file would be noticed too.
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(exec("file.write", c.args)), c.code) << c.name;
    EXPECT_EQ(fs.content("C:\\Work\\up.bin"), "abcdef") << c.name;
    EXPECT_EQ(versionOf("C:\\Work\\up.bin"), v2) << c.name;
  }
  // codeOf keeps only the text of an error. The command is run once more to check the kind, which
  // lets a caller tell a taken name from other failures without reading the text.
  auto exists = exec("file.write", next);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, ErrorKind::kExists);

  // The same chunk with offset 6 and v2 goes through, so the refusals above came from the wrong
  // offset, version or target and not from the chunk.
  auto right = exec("file.write", merged(next, {{"offset", 6}, {"expected_version", v2}}));
  ASSERT_TRUE(right) << right.error().text;
  EXPECT_EQ(fs.content("C:\\Work\\up.bin"), "abcdefghi");
}

// Offset 3 and the version are both right when the path is first looked at. The hook then makes
// the file four bytes long just before it is opened for writing, so the command has to compare
// again on what it has opened. Relying on the first look alone would put "def" into a file its
// caller has never seen.
TEST_F(FileChanges, AFileChangedBetweenItsCheckAndItsOpenIsNotAppendedTo) {
  fs.addFile("C:\\Work\\up.bin", "abc");
  const auto version = versionOf("C:\\Work\\up.bin");
  // Another program appends to it just before the open for writing.
  fs.beforeOpen("C:\\Work\\up.bin", FakeVolume::forWriting,
                [&] { fs.setContent("C:\\Work\\up.bin", "abcX"); });
  EXPECT_EQ(codeOf(exec("file.write", merged(chunkOf("def"), {{"path", "up.bin"},
                                                              {"offset", 3},
                                                              {"expected_version", version}}))),
            message::kVersionChanged);
  // The other program's byte survives and nothing of the chunk is in the file.
  EXPECT_EQ(fs.content("C:\\Work\\up.bin"), "abcX");
}

TEST_F(FileChanges, AWriteOrFlushThatFailsIsReported) {
  fs.addFile("C:\\Work\\up.bin", "abc");
  // Each field holds the error text for the next write or flush and is emptied when that operation
  // fails. The loop goes through pointers so that both failures take the same path through the
  // test.
  for (std::string* failure : {&fs.failNextWrite, &fs.failNextFlush}) {
    *failure = "The device is not ready.";
    // Size and version are read again in each round because the first failure may have changed the
    // file. With values from before the loop, the second round could be refused for its version
    // and never get to the flush.
    const auto version = versionOf("C:\\Work\\up.bin");
    const auto before = fs.content("C:\\Work\\up.bin");
    auto result = exec("file.write",
                       merged(chunkOf("def"), {{"path", "up.bin"},
                                               {"offset", static_cast<std::int64_t>(before.size())},
                                               {"expected_version", version}}));
    EXPECT_EQ(codeOf(result), "The device is not ready.");
    EXPECT_TRUE(failure->empty()) << "the failure was not reached";
  }
  // Checked after both rounds: write.flushed may be reported only once the flush has succeeded,
  // since a caller takes that step to mean that the bytes are on the disk.
  EXPECT_TRUE(steps.empty()) << "a chunk that was not flushed counts as persisted";
}

// ------------------------------------------------------- file.move, file.copy

TEST_F(FileChanges, MoveAndCopyRefuseWhatWouldLoseOrLoopAnything) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\b.txt", "bbb");
  fs.addFile("C:\\Work\\dir\\inner\\x.txt", "x");
  // Reading the versions once is enough for the whole table, because a refused case changes
  // nothing. If one did, later cases would fail with kVersionChanged in place of their own code.
  const auto va = versionOf("C:\\Work\\a.txt");
  const auto vdir = versionOf("C:\\Work\\dir");
  // Valid but for the missing destination. Each case adds one, and the case that adds none shows
  // that an absent destination stands for the root and is refused as such.
  const json::Value file = {
      {"path", "a.txt"}, {"expected_version", va}, {"destination_resource", work.ID}};
  const json::Value folder = {
      {"path", "dir"}, {"expected_version", vdir}, {"destination_resource", work.ID}};
  const auto dirTree = treeOf("C:\\Work\\dir");
  // A folder is compared with its destination without regard to letter case, and before the
  // question whether the destination exists: dir onto Dir or onto its own child dir/inner answers
  // kInsideSource, not kDestinationExists. A file cannot contain its destination, so a.txt onto
  // A.TXT is simply a taken name.
  const struct {
    std::string name;
    json::Value args;
    std::string code;
  } cases[] = {
      {"the root",
       {{"expected_version", versionOf("C:\\Work")},
        {"destination_resource", work.ID},
        {"destination", "x"}},
       std::string(message::kRootMutation)},
      {"a folder holding the profile",
       {{"path", "AppData"},
        {"expected_version", versionOf("C:\\Work\\AppData")},
        {"destination_resource", work.ID},
        {"destination", "y"}},
       std::string(message::kProtectedTreeMutation)},
      {"no version", merged(file, {{"expected_version", ""}, {"destination", "c.txt"}}),
       std::string(message::kVersionChanged)},
      {"a stale version", merged(file, {{"expected_version", "3-0-1b6"}, {"destination", "c.txt"}}),
       std::string(message::kVersionChanged)},
      {"no destination", file, std::string(message::kRootMutation)},
      {"a destination in no granted root",
       {{"path", "a.txt"}, {"expected_version", va}, {"destination", "c.txt"}},
       std::string(message::kResourceNotGranted)},
      {"a destination outside the grammar", merged(file, {{"destination", "x/../c.txt"}}),
       std::string(message::kInvalidRelativePath)},
      {"a destination in a missing folder", merged(file, {{"destination", "nowhere/c.txt"}}),
       "The system cannot find the file specified."},
      {"an existing file", merged(file, {{"destination", "b.txt"}}),
       std::string(message::kDestinationExists)},
      {"an existing folder", merged(file, {{"destination", "dir"}}),
       std::string(message::kDestinationExists)},
      {"the same file in other letters", merged(file, {{"destination", "A.TXT"}}),
       std::string(message::kDestinationExists)},
      {"a folder onto itself in other letters", merged(folder, {{"destination", "Dir"}}),
       std::string(message::kInsideSource)},
      {"a folder into itself", merged(folder, {{"destination", "dir/sub"}}),
       std::string(message::kInsideSource)},
      {"a folder into itself in other letters", merged(folder, {{"destination", "DIR/Sub"}}),
       std::string(message::kInsideSource)},
      {"a folder below itself", merged(folder, {{"destination", "dir/inner/deeper"}}),
       std::string(message::kInsideSource)},
      {"a folder onto its own child", merged(folder, {{"destination", "dir/inner"}}),
       std::string(message::kInsideSource)},
  };
  // Move and copy share the table, so both have to give the same code for the same mistake,
  // including where several checks could apply.
  for (const char* action : {"file.move", "file.copy"})
    for (const auto& c : cases)
      EXPECT_EQ(codeOf(exec(action, c.args)), c.code) << action << ": " << c.name;

  // No flush and no part file means that the copy was refused before it began to write, not tidied
  // up afterwards.
  EXPECT_TRUE(fs.renames.empty());
  EXPECT_TRUE(fs.flushed.empty());
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "abc");
  EXPECT_EQ(fs.content("C:\\Work\\b.txt"), "bbb");
  EXPECT_EQ(treeOf("C:\\Work\\dir"), dirTree);
  EXPECT_TRUE(partsIn("C:\\Work").empty());
  EXPECT_FALSE(fs.exists("C:\\Work\\c.txt"));
  EXPECT_FALSE(fs.exists("C:\\Work\\y"));
}

// Named by its 8.3 short name, the folder holding the profile passes a check
// of the path as written; what it is on disk must decide.
TEST_F(FileChanges, TheProfilesFolderUnderItsShortNameIsAProtectedTree) {
  // The alias leads to the same folder as AppData but shares no spelling with it, so a comparison
  // of path texts finds nothing to protect.
  fs.addShortName("C:\\Work\\APPDAT~1", "C:\\Work\\AppData");
  // Either code is accepted: what matters here is that the folder is refused, not whether the
  // check for changing or the one for copying a protected tree is the one to do it.
  const std::set<std::string> protectedCodes = {std::string(message::kProtectedTreeMutation),
                                                std::string(message::kProtectedTreeCopy)};
  // The version is that of the real folder, and therefore right. Without it the commands could be
  // refused as stale, and the test would say nothing about the protected tree.
  for (const char* action : {"file.move", "file.copy", "file.trash"}) {
    auto result = exec(action,
                       {{"path", "APPDAT~1"},
                        {"expected_version", versionOf("C:\\Work\\AppData")},
                        {"destination_resource", work.ID},
                        {"destination", "profile-copy"}},
                       "t-profile");
    EXPECT_TRUE(protectedCodes.contains(codeOf(result))) << action << ": " << codeOf(result);
  }
  EXPECT_TRUE(journal.empty()) << "a trash record was saved for an entry that never moved";
  EXPECT_EQ(fs.content(std::string(kProfile) + "\\keys.dpapi"), "sealed");
  EXPECT_FALSE(fs.exists("C:\\Work\\profile-copy"));
  // The part name contains the command id, so it has to be built with the t-profile passed above
  // and not with the default id.
  const auto part = partOf("C:\\Work\\profile-copy", "t-profile");
  // A part folder may be left here, but nothing below it may carry the name of the profile folder.
  // A copy that notices the protected folder only while walking the tree has to stop before
  // entering it.
  if (fs.exists(part)) {
    for (const auto& [path, content] : treeOf(part))
      EXPECT_EQ(path.find("Velkoran"), std::string::npos) << "the profile was entered: " << path;
  }
}

// dir.bak, dir-2 and dirx all begin with the letters of dir without lying inside it. The check for
// a destination inside its source must therefore compare whole path elements; a plain prefix test
// would refuse all three.
TEST_F(FileChanges, AFolderGoesBesideItselfUnderALongerName) {
  fs.addFile("C:\\Work\\dir\\x.txt", "x");
  const auto tree = treeOf("C:\\Work\\dir");
  // The move comes last because it takes dir away, and the copies before it still need the source.
  const struct {
    std::string action;
    std::string destination;
  } cases[] = {{"file.copy", "dir.bak"}, {"file.copy", "dir-2"}, {"file.move", "dirx"}};
  for (const auto& c : cases) {
    auto result = exec(c.action, {{"path", "dir"},
                                  {"expected_version", versionOf("C:\\Work\\dir")},
                                  {"destination_resource", work.ID},
                                  {"destination", c.destination}});
    ASSERT_TRUE(result) << c.action << " " << c.destination << ": " << result.error().text;
    EXPECT_EQ(treeOf("C:\\Work\\" + c.destination), tree) << c.destination;
  }
  EXPECT_FALSE(fs.exists("C:\\Work\\dir"));
}

// A move is a single rename, also from one granted root to the other, with no part file and no
// copying. The answer repeats the destination as a path relative to its root, while the volume
// records the full native paths.
TEST_F(FileChanges, MoveRenamesWithinARootAndToTheOtherRoot) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\dir\\inner\\x.txt", "x");
  // treeOf gives paths relative to the folder it starts from, so a snapshot taken under the old
  // name can be compared directly with the tree under the new one.
  const auto tree = treeOf("C:\\Work\\dir");
  auto toOther = exec("file.move", {{"path", "a.txt"},
                                    {"expected_version", versionOf("C:\\Work\\a.txt")},
                                    {"destination_resource", other.ID},
                                    {"destination", "moved.txt"}});
  ASSERT_TRUE(toOther) << toOther.error().text;
  EXPECT_EQ(*toOther, (json::Value{{"moved", true}, {"destination", "moved.txt"}}));
  EXPECT_FALSE(fs.exists("C:\\Work\\a.txt"));
  EXPECT_EQ(fs.content("C:\\Other\\moved.txt"), "abc");

  auto folder = exec("file.move", {{"path", "dir"},
                                   {"expected_version", versionOf("C:\\Work\\dir")},
                                   {"destination_resource", work.ID},
                                   {"destination", "Renamed"}});
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_FALSE(fs.exists("C:\\Work\\dir"));
  EXPECT_EQ(treeOf("C:\\Work\\Renamed"), tree);
  EXPECT_EQ(fs.renames, (std::vector<std::string>{"C:\\Work\\a.txt -> C:\\Other\\moved.txt",
                                                  "C:\\Work\\dir -> C:\\Work\\Renamed"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"move.renamed", "move.renamed"}));
}

// A copy goes through three stages: all bytes into a part file beside the destination, a flush of
// that part, then a rename to the final name. Anyone looking at the final name sees either nothing
// or the complete file.
TEST_F(FileChanges, CopyWritesAPartFileAndRenamesItIntoPlace) {
  const auto big = bytesOf(150000);
  fs.addFile("C:\\Work\\big.bin", big);
  fs.addFile("C:\\Work\\empty.bin");
  const struct {
    std::string source;
    std::string content;
    std::string resource;
    std::string destination;
    std::string native;
  } cases[] = {
      {"big.bin", big, work.ID, "copy.bin", "C:\\Work\\copy.bin"},
      {"big.bin", big, other.ID, "copy.bin", "C:\\Other\\copy.bin"},
      {"empty.bin", "", work.ID, "empty-copy.bin", "C:\\Work\\empty-copy.bin"},
  };
  for (const auto& c : cases) {
    // The volume's records grow with every operation, so they are emptied for each case. The steps
    // are deliberately left to add up and are checked for all three copies at the end.
    fs.flushed.clear();
    fs.renames.clear();
    // The hook runs inside the command, between flush and rename, and so sees the state a crash at
    // that moment would leave: a complete part and a final name that is still free.
    onStep = [&](std::string_view step) {
      if (step != "copy.part-flushed") return;
      EXPECT_EQ(fs.content(partOf(c.native)), c.content) << "the part is complete when flushed";
      EXPECT_FALSE(fs.exists(c.native));
    };
    auto copied = exec("file.copy", {{"path", c.source},
                                     {"expected_version", versionOf("C:\\Work\\" + c.source)},
                                     {"destination_resource", c.resource},
                                     {"destination", c.destination}});
    ASSERT_TRUE(copied) << c.native << ": " << copied.error().text;
    // Size and digest describe the bytes copied. For the empty file that means size 0 and the
    // digest of no bytes, reached through the same part file and rename as the others.
    EXPECT_EQ(*copied, (json::Value{{"copied", true},
                                    {"size", c.content.size()},
                                    {"sha256", protocol::hash(c.content)},
                                    {"destination", c.destination}}));
    EXPECT_EQ(fs.content(c.native), c.content);
    EXPECT_EQ(fs.content("C:\\Work\\" + c.source), c.content);
    // Exactly one flush, on the part and under its part name: the bytes are made durable before
    // the rename gives them their final name.
    EXPECT_EQ(fs.flushed, std::vector<std::string>{partOf(c.native)});
    EXPECT_EQ(fs.renames, std::vector<std::string>{partOf(c.native) + " -> " + c.native});
    // The part lies in the destination's folder, not the source's, so the folder to inspect is the
    // one holding the native destination path.
    EXPECT_TRUE(partsIn(parentNativePath(c.native)).empty());
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"copy.part-flushed", "copy.renamed", "copy.part-flushed",
                                      "copy.renamed", "copy.part-flushed", "copy.renamed"}));
}

struct CopyFailure {
  std::string name;
  // Runs after the version of the source has been read and before the copy starts, so it can fill
  // the destination, set up a failure or plant a change that strikes in mid-copy.
  std::function<void(FileChanges&)> arrange;
  std::string destination;
  // Part of the case because it becomes part of the part file's name: an id that is no identifier
  // must be refused before any such name is formed.
  std::string commandId;
  std::string code;
  std::optional<std::string> destinationAfter;  // what is there afterwards, if anything
};

// Whatever stops the copy, it has to remove the part file it made, leave a file that others put at
// the destination alone, and never report success for a source that changed under it.
TEST_F(FileChanges, AFailedCopyLeavesNoPartFileBehind) {
  const auto content = bytesOf(100000);
  const CopyFailure cases[] = {
      {"onto an existing name", [](FileChanges& t) { t.fs.addFile("C:\\Work\\c.bin", "mine"); },
       "c.bin", std::string(kCommandId), std::string(message::kDestinationExists), "mine"},
      {"a write that fails",
       [](FileChanges& t) { t.fs.failNextWrite = "There is not enough space on the disk."; },
       "d.bin", std::string(kCommandId), "There is not enough space on the disk.", std::nullopt},
      {"a flush that fails",
       [](FileChanges& t) { t.fs.failNextFlush = "The request could not be performed."; }, "e.bin",
       std::string(kCommandId), "The request could not be performed.", std::nullopt},
      {"the source rewritten during the copy, its size kept",
       [](FileChanges& t) {
         // The source is overwritten after the first read with the same number of bytes, each
         // different, since seed 9 shifts every value by 8 from seed 1. A check of the length
         // would pass this mixture of old and new content.
         t.fs.afterReads(1, [&t] { t.fs.setContent("C:\\Work\\a.bin", bytesOf(100000, 9)); });
       },
       "f.bin", std::string(kCommandId), std::string(message::kFileChanged), std::nullopt},
      {"the source replaced just before the copy opens it, its version kept",
       [](FileChanges& t) {
         // Here the version still matches what the caller sent, so comparing versions cannot
         // reveal the swap. The copy has to notice that the file it opened is not the one it
         // looked at before.
         t.fs.beforeOpen("C:\\Work\\a.bin", FakeVolume::forReading, [&t] {
           t.fs.replaceKeepingVersion("C:\\Work\\a.bin", bytesOf(100000, 9));
         });
       },
       "j.bin", std::string(kCommandId), std::string(message::kFileChanged), std::nullopt},
      {"the destination made by another program during the copy",
       [](FileChanges& t) {
         // The destination is free when the command first checks and taken by the time the part is
         // complete. The final step must therefore refuse to replace a file, or "theirs" would be
         // lost.
         t.fs.afterReads(1, [&t] { t.fs.addFile("C:\\Work\\g.bin", "theirs"); });
       },
       "g.bin", std::string(kCommandId), std::string(message::kDestinationExists), "theirs"},
      {"a command id that cannot name a part", [](FileChanges&) {}, "h.bin", "not an id",
       std::string(message::kInvalidArguments), std::nullopt},
      {"no permission to read", [](FileChanges& t) { t.allowed = {"files_write"}; }, "i.bin",
       std::string(kCommandId), std::string(message::kPermissionDenied), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each round starts from a fresh source, because some cases rewrite or replace it; the removal
    // at the end of the loop makes way for the next one.
    fs.addFile("C:\\Work\\a.bin", content);
    // Taken before arrange runs, as a caller would have seen the file. Reading it afterwards would
    // give the changed file's version and hide the very change being tested.
    const auto version = versionOf("C:\\Work\\a.bin");
    c.arrange(*this);
    auto copied = exec("file.copy",
                       {{"path", "a.bin"},
                        {"expected_version", version},
                        {"destination_resource", work.ID},
                        {"destination", c.destination}},
                       c.commandId);
    EXPECT_EQ(codeOf(copied), c.code) << c.name;
    EXPECT_TRUE(partsIn("C:\\Work").empty()) << c.name;
    const auto destination = "C:\\Work\\" + c.destination;
    if (c.destinationAfter)
      EXPECT_EQ(fs.content(destination), *c.destinationAfter) << c.name;
    else
      EXPECT_FALSE(fs.exists(destination)) << c.name;
    // Shows that a planned failure was really met. One left over would strike the next case and
    // make it fail for the wrong reason.
    EXPECT_TRUE(fs.failNextWrite.empty() && fs.failNextFlush.empty()) << c.name;
    // The permission case takes files_read away; without this line every later copy would be
    // refused.
    allowed = {"files_read", "files_write"};
    ASSERT_TRUE(fs.removeByOtherProgram("C:\\Work\\a.bin"));
  }
  EXPECT_TRUE(fs.renames.empty());
}

// The part name ends in the command id, so repeating a command after a crash meets its own old
// part. That part is neither continued nor overwritten, for nobody knows how complete it is; a new
// command id gets a new part name and can succeed.
TEST_F(FileChanges, APartFileOfAnEarlierAttemptIsLeftAsItWas) {
  fs.addFile("C:\\Work\\a.bin", "the source");
  fs.addFile(partOf("C:\\Work\\c.bin"), "earlier");
  const json::Value copy = {{"path", "a.bin"},
                            {"expected_version", versionOf("C:\\Work\\a.bin")},
                            {"destination_resource", work.ID},
                            {"destination", "c.bin"}};
  auto again = exec("file.copy", copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kExists);
  EXPECT_EQ(fs.content(partOf("C:\\Work\\c.bin")), "earlier");
  EXPECT_FALSE(fs.exists("C:\\Work\\c.bin"));

  auto retried = exec("file.copy", copy, "local-retry");
  ASSERT_TRUE(retried) << retried.error().text;
  EXPECT_EQ(fs.content("C:\\Work\\c.bin"), "the source");
  // The retry's own part became c.bin through the rename. The one left in the folder belongs to
  // the earlier attempt, and a copy does not clear away parts of other commands.
  EXPECT_EQ(partsIn("C:\\Work"),
            std::vector<std::string>{lastNativeElement(partOf("C:\\Work\\c.bin"))});
  EXPECT_EQ(fs.content(partOf("C:\\Work\\c.bin")), "earlier");
}

// ---------------------------------------------------------------- file.trash

TEST_F(FileChanges, TrashNeedsAnIdentifierAndAJournal) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  const json::Value trash = {{"path", "a.txt"}, {"expected_version", versionOf("C:\\Work\\a.txt")}};
  // The command id becomes the name of the entry in the trash folder, so it has to be a plain
  // identifier of 1 to 100 ASCII characters. A dot, a slash, a space, a letter outside ASCII and
  // the 101st character are each refused.
  for (const std::string& id :
       {std::string(), std::string("with space"), std::string("dot.id"), std::string("slash/id"),
        std::string(101, 'a'), std::string("\xc3\xa9t\xc3\xa9")})
    EXPECT_EQ(codeOf(exec("file.trash", trash, id)), message::kTrashJournalUnavailable) << id;
  // Without the save callback there is no journal, and nothing could later say where an entry came
  // from. The trash refuses before it even creates its folder.
  store->SaveTrash = nullptr;
  EXPECT_EQ(codeOf(exec("file.trash", trash, "t1")), message::kTrashJournalUnavailable);
  EXPECT_TRUE(journal.empty());
  EXPECT_FALSE(fs.exists(kTrash));
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "abc");

  // Puts the save callback back. The arguments and their version can still be used because the
  // refusals left a.txt untouched.
  freshStore();
  // Exactly 100 characters is the longest id accepted, the counterpart of the 101 refused above.
  const std::string longest(100, 'Z');
  auto trashed = exec("file.trash", trash, longest);
  ASSERT_TRUE(trashed) << trashed.error().text;
  EXPECT_EQ(fs.content(trashOf(longest)), "abc");
}

// Trashing has two persisted steps in a fixed order: first the record with resource, relative path
// and stored path, then the move. A crash in between leaves a record whose entry is still in
// place, never an entry in the trash that no record explains.
TEST_F(FileChanges, TrashSavesTheRecordThenMovesTheEntryUnderItsId) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\dir\\inner\\x.txt", "x");
  fs.addFile("C:\\Other\\o.txt", "ooo");
  const auto dirTree = treeOf("C:\\Work\\dir");
  const struct {
    // Each root has a trash folder of its own: o.txt from C:\Other is stored below C:\Other, not
    // in the trash of C:\Work.
    std::string resource;
    std::string path;
    std::string native;
    std::string id;
    std::string stored;
  } cases[] = {
      {work.ID, "a.txt", "C:\\Work\\a.txt", "t-file", "C:\\Work\\.velkoran-trash\\t-file"},
      {work.ID, "dir", "C:\\Work\\dir", "t-dir", "C:\\Work\\.velkoran-trash\\t-dir"},
      {other.ID, "o.txt", "C:\\Other\\o.txt", "t-other", "C:\\Other\\.velkoran-trash\\t-other"},
  };
  for (const auto& c : cases) {
    steps.clear();
    // The checks in the hook run only if the step is reached. This flag turns a missing step into
    // a failure instead of letting those checks be skipped unnoticed.
    bool looked = false;
    // The hook refers to locals of this round, so every round installs its own before it runs the
    // command.
    onStep = [&](std::string_view step) {
      if (step != "trash.record-saved") return;
      looked = true;
      EXPECT_TRUE(journal.contains(c.id)) << "the record comes first";
      EXPECT_TRUE(fs.exists(c.native)) << "the entry moves after its record";
      EXPECT_FALSE(fs.exists(c.stored));
    };
    const auto version = versionOf(c.native);
    auto trashed =
        exec("file.trash",
             {{"resource", c.resource}, {"path", c.path}, {"expected_version", version}}, c.id);
    ASSERT_TRUE(trashed) << c.path << ": " << trashed.error().text;
    EXPECT_TRUE(looked);
    EXPECT_EQ(*trashed, (json::Value{{"trashed", true}, {"trash_id", c.id}, {"path", c.path}}));
    // The record keeps the relative path together with the resource, which a restore compares with
    // its arguments, and the full native path of the entry in the trash.
    EXPECT_EQ(journal.at(c.id), (TrashRecord{c.resource, c.path, c.stored}));
    EXPECT_FALSE(fs.exists(c.native));
    // A rename keeps the entry's version. That is why a restored file can later be recognised as
    // the one that was trashed.
    EXPECT_EQ(versionOf(c.stored), version);
    EXPECT_EQ(steps, (std::vector<std::string>{"trash.record-saved", "trash.moved"}));
  }
  EXPECT_EQ(fs.content("C:\\Work\\.velkoran-trash\\t-file"), "abc");
  EXPECT_EQ(treeOf("C:\\Work\\.velkoran-trash\\t-dir"), dirTree);
  EXPECT_EQ(fs.content("C:\\Other\\.velkoran-trash\\t-other"), "ooo");
}

// A failing save ends the command before the move. trash.record-saved is not reported either,
// because it stands for a record that was really written.
TEST_F(FileChanges, ARecordThatCannotBeSavedLeavesTheEntryInPlace) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  failSave = true;
  EXPECT_EQ(
      codeOf(exec("file.trash",
                  {{"path", "a.txt"}, {"expected_version", versionOf("C:\\Work\\a.txt")}}, "t1")),
      "the journal's disk is full");
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "abc");
  EXPECT_FALSE(fs.exists(trashOf("t1")));
  EXPECT_TRUE(fs.renames.empty());
  EXPECT_TRUE(steps.empty());
}

// The collision has to be found before the record is saved. Saving first would replace the record
// of a.txt with one for b.txt under the same id, and a.txt could no longer be restored from the
// trash.
TEST_F(FileChanges, ASecondEntryUnderTheSameIdCollidesAndStaysPut) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\b.txt", "bbb");
  ASSERT_TRUE(exec("file.trash",
                   {{"path", "a.txt"}, {"expected_version", versionOf("C:\\Work\\a.txt")}}, "t1"));
  EXPECT_EQ(
      codeOf(exec("file.trash",
                  {{"path", "b.txt"}, {"expected_version", versionOf("C:\\Work\\b.txt")}}, "t1")),
      message::kTrashCollision);
  EXPECT_EQ(fs.content("C:\\Work\\b.txt"), "bbb");
  EXPECT_EQ(fs.content(trashOf("t1")), "abc");
  EXPECT_EQ(journal.at("t1"), (TrashRecord{work.ID, "a.txt", trashOf("t1")}));
  EXPECT_EQ(journal.size(), 1u);
}

TEST_F(FileChanges, TrashRefusesTheRootAProtectedTreeAndAStaleVersion) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  // All four refusals come before the journal is written, so the empty journal checked after the
  // loop matters as much as the codes.
  const struct {
    std::string name;
    json::Value args;
    std::string code;
  } cases[] = {
      {"the root",
       {{"expected_version", versionOf("C:\\Work")}},
       std::string(message::kRootMutation)},
      {"the profile's parent",
       {{"path", "AppData"}, {"expected_version", versionOf("C:\\Work\\AppData")}},
       std::string(message::kProtectedTreeMutation)},
      {"no version", {{"path", "a.txt"}}, std::string(message::kVersionChanged)},
      {"a stale version",
       {{"path", "a.txt"}, {"expected_version", "3-0-1b6"}},
       std::string(message::kVersionChanged)},
  };
  for (const auto& c : cases) EXPECT_EQ(codeOf(exec("file.trash", c.args, "t1")), c.code) << c.name;
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(fs.renames.empty());
  EXPECT_EQ(fs.content("C:\\Work\\AppData\\Velkoran\\keys.dpapi"), "sealed");
}

TEST_F(FileChanges, TheTrashNeverShowsInAListing) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\b.txt", "bbb");
  ASSERT_TRUE(exec("file.trash",
                   {{"path", "a.txt"}, {"expected_version", versionOf("C:\\Work\\a.txt")}}, "t1"));
  ASSERT_TRUE(fs.exists(kTrash));
  // Besides a plain listing, the queries match the trash folder's own name, so it has to be left
  // out before the filter and not merely overlooked by it.
  for (const json::Value& args : {json::Value::object(), json::Value{{"query", "velkoran"}},
                                  json::Value{{"query", "trash"}}}) {
    auto page = exec("file.list", args);
    ASSERT_TRUE(page) << page.error().text;
    for (const auto& item : page->at("items"))
      EXPECT_EQ(item.at("name").get<std::string>().find("trash"), std::string::npos) << args;
  }
  // The loop above would also pass on an empty page. The exact count shows that the other entries
  // are still listed.
  auto all = exec("file.list");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("items").size(), 2u) << all->dump();  // AppData and b.txt
}

// -------------------------------------------------------------- file.restore

TEST_F(FileChanges, RestoreGivesBackTheSameEntryOnce) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\dir\\inner\\x.txt", "x");
  fs.addFile("C:\\Other\\sub\\o.txt", "ooo");
  const struct {
    std::string resource;
    std::string path;
    std::string native;
    std::string id;
  } cases[] = {
      {work.ID, "a.txt", "C:\\Work\\a.txt", "t-file"},
      {work.ID, "dir", "C:\\Work\\dir", "t-dir"},
      {other.ID, "sub/o.txt", "C:\\Other\\sub\\o.txt", "t-other"},
  };
  for (const auto& c : cases) {
    const auto version = versionOf(c.native);
    // A file has no tree, so its content goes into a map of one entry under an empty name. Files
    // and folders can then be compared in the same way before and after.
    const auto tree = fs.entryStatus(c.native).value().directory()
                          ? treeOf(c.native)
                          : std::map<std::string, std::string>{{"", fs.content(c.native)}};
    ASSERT_TRUE(exec("file.trash",
                     {{"resource", c.resource}, {"path", c.path}, {"expected_version", version}},
                     c.id));
    ASSERT_FALSE(fs.exists(c.native));
    steps.clear();
    // trash_id is the id of the command that trashed the entry, whereas the restore runs under an
    // id of its own, local-restore.
    const json::Value restore = {{"resource", c.resource}, {"path", c.path}, {"trash_id", c.id}};
    auto restored = exec("file.restore", restore, "local-restore");
    ASSERT_TRUE(restored) << c.path << ": " << restored.error().text;
    EXPECT_EQ(*restored, (json::Value{{"restored", true}, {"path", c.path}}));
    EXPECT_EQ(versionOf(c.native), version) << c.path;
    const auto back = fs.entryStatus(c.native).value().directory()
                          ? treeOf(c.native)
                          : std::map<std::string, std::string>{{"", fs.content(c.native)}};
    EXPECT_EQ(back, tree) << c.path;
    EXPECT_FALSE(fs.exists(journal.at(c.id).Stored));
    EXPECT_EQ(steps, std::vector<std::string>{"restore.moved"});

    EXPECT_EQ(codeOf(exec("file.restore", restore, "local-restore")), message::kDestinationExists)
        << c.path;
    EXPECT_EQ(versionOf(c.native), version) << c.path;
  }
}

// A restore checks its record twice over: resource and path must match the arguments, and the
// stored path must be exactly this root's trash folder followed by this id. A record is never
// followed merely because it exists.
TEST_F(FileChanges, RestoreFollowsOnlyARecordThatNamesThisEntryInThisTrash) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\b.txt", "bbb");
  ASSERT_TRUE(exec("file.trash",
                   {{"path", "a.txt"}, {"expected_version", versionOf("C:\\Work\\a.txt")}}, "t1"));
  // These records are written straight into the journal. Each names the right resource and path
  // and so passes the first comparison; only the stored path is wrong: outside the trash, at
  // another id's entry, in the other root's trash, or not absolute.
  journal["t-outside"] = {work.ID, "a.txt", "C:\\Work\\b.txt"};
  journal["t-other-id"] = {work.ID, "a.txt", trashOf("t1")};
  journal["t-other-root"] = {work.ID, "a.txt", "C:\\Other\\.velkoran-trash\\t-other-root"};
  journal["t-relative"] = {work.ID, "a.txt", ".velkoran-trash\\t-relative"};
  const json::Value a = {{"path", "a.txt"}};
  // A context mismatch means that the arguments do not fit a sound record, a journal mismatch that
  // the record itself points where it may not. An id unknown to the journal keeps the journal's
  // own text and its kNotFound kind.
  const struct {
    std::string name;
    json::Value args;
    std::string code;
    ErrorKind kind;
  } cases[] = {
      {"an id that is no identifier", merged(a, {{"trash_id", "t 1"}}),
       std::string(message::kInvalidTrashID), ErrorKind::kFailure},
      {"no id", a, std::string(message::kInvalidTrashID), ErrorKind::kFailure},
      {"an unknown id", merged(a, {{"trash_id", "t9"}}), "no trash record t9",
       ErrorKind::kNotFound},
      {"another path",
       {{"path", "b.txt"}, {"trash_id", "t1"}},
       std::string(message::kRestoreContextMismatch),
       ErrorKind::kFailure},
      {"the same path in the other root",
       {{"resource", other.ID}, {"path", "a.txt"}, {"trash_id", "t1"}},
       std::string(message::kRestoreContextMismatch),
       ErrorKind::kFailure},
      {"a record of an entry outside the trash", merged(a, {{"trash_id", "t-outside"}}),
       std::string(message::kRestoreJournalMismatch), ErrorKind::kFailure},
      {"a record of another id's entry", merged(a, {{"trash_id", "t-other-id"}}),
       std::string(message::kRestoreJournalMismatch), ErrorKind::kFailure},
      {"a record of the other root's trash", merged(a, {{"trash_id", "t-other-root"}}),
       std::string(message::kRestoreJournalMismatch), ErrorKind::kFailure},
      {"a record of a relative path", merged(a, {{"trash_id", "t-relative"}}),
       std::string(message::kRestoreJournalMismatch), ErrorKind::kFailure},
  };
  for (const auto& c : cases) {
    auto result = exec("file.restore", c.args);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.code) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
  // Without the load callback even the correct id and path are refused, since the entry's place in
  // the trash is not guessed from the id.
  store->LoadTrash = nullptr;
  EXPECT_EQ(codeOf(exec("file.restore", merged(a, {{"trash_id", "t1"}}))),
            message::kTrashJournalUnavailable);

  EXPECT_EQ(fs.content(trashOf("t1")), "abc");
  EXPECT_EQ(fs.content("C:\\Work\\b.txt"), "bbb");
  EXPECT_FALSE(fs.exists("C:\\Work\\a.txt"));
  // The single rename is the one that put a.txt into the trash at the start, so none of the
  // refused restores moved anything, not even back and forth.
  EXPECT_EQ(fs.renames.size(), 1u) << "only the trash itself moved anything";
}

TEST_F(FileChanges, RestoreOntoATakenNameLeavesTheEntryInTheTrash) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  ASSERT_TRUE(exec("file.trash",
                   {{"path", "a.txt"}, {"expected_version", versionOf("C:\\Work\\a.txt")}}, "t1"));
  // Differs from a.txt only in letter case, yet holds the same name on this volume, as reading it
  // back as a.txt below shows. The restore must not replace it.
  fs.addFile("C:\\Work\\A.TXT", "new");
  EXPECT_EQ(codeOf(exec("file.restore", {{"path", "a.txt"}, {"trash_id", "t1"}})),
            message::kDestinationExists);
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "new");
  EXPECT_EQ(fs.content(trashOf("t1")), "abc");

  // A refused restore uses nothing up: once the name is free, the same id and path work.
  ASSERT_TRUE(fs.removeByOtherProgram("C:\\Work\\A.TXT"));
  auto restored = exec("file.restore", {{"path", "a.txt"}, {"trash_id", "t1"}});
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "abc");
}

// ------------------------------------------------- the trash under other names

TEST_F(FileChanges, TheTrashIsOutOfReachUnderItsShortName) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\t.txt", "in the trash");
  fs.mkdir("C:\\Work\\dir");
  // The trash needs a real entry so that the cases below aim at something that exists; otherwise
  // they could be refused for a missing file.
  ASSERT_TRUE(exec("file.trash",
                   {{"path", "t.txt"}, {"expected_version", versionOf("C:\\Work\\t.txt")}}, "t1"));
  // Not the trash itself, but a folder whose name begins like it in other letters. Such names are
  // kept out of reach as well, along with everything below them, as the VELKOR~2 cases check.
  fs.addFile("C:\\Work\\.Velkoran-Trash-Old\\keep\\old.txt", "old");
  fs.mkdir("C:\\Other\\.velkoran-trash");
  // The short names show nothing of the trash in their spelling. Only finding out what they lead
  // to on the disk can get them refused.
  fs.addShortName("C:\\Work\\VELKOR~1", kTrash);
  fs.addShortName("C:\\Work\\VELKOR~2", "C:\\Work\\.Velkoran-Trash-Old");
  fs.addShortName("C:\\Other\\VELKOR~1", "C:\\Other\\.velkoran-trash");
  // These versions are all current, so none of the refusals can be a stale version. The append to
  // t1 likewise uses offset 12, the true length of "in the trash".
  const auto vt = versionOf(trashOf("t1"));
  const auto va = versionOf("C:\\Work\\a.txt");
  const auto vdir = versionOf("C:\\Work\\dir");
  const json::Value inTrash = {{"path", "VELKOR~1/t1"}, {"expected_version", vt}};
  const json::Value toTrash = {
      {"path", "a.txt"}, {"expected_version", va}, {"destination_resource", work.ID}};
  const json::Value dirToTrash = {
      {"path", "dir"}, {"expected_version", vdir}, {"destination_resource", work.ID}};
  const auto workTrash = treeOf(kTrash);
  const auto oldTrash = treeOf("C:\\Work\\.Velkoran-Trash-Old");
  // Already holds the rename that trashed t.txt, so the check afterwards is for an unchanged list
  // and not for an empty one.
  const auto renames = fs.renames;

  // The same rule is tried on each way a path enters a command: as the target of reading and of
  // changing commands, as a folder to create or write in, and as the destination of a move or
  // copy, also in the other root.
  const struct {
    std::string action;
    json::Value args;
  } cases[] = {
      {"file.list", {{"path", "VELKOR~1"}}},
      {"file.list", {{"path", "velkor~1"}}},
      {"file.list", {{"path", "VELKOR~2"}}},
      {"file.list", {{"path", "VELKOR~2/keep"}}},
      {"file.search", {{"path", "VELKOR~1"}, {"query", "t"}}},
      {"file.search", {{"path", "VELKOR~1"}, {"recursive", true}}},
      {"file.stat", {{"path", "VELKOR~1"}}},
      {"file.stat", {{"path", "VELKOR~1/t1"}}},
      {"file.stat", {{"path", "VELKOR~2/keep/old.txt"}}},
      {"file.hash", inTrash},
      {"file.read", inTrash},
      {"file.move",
       merged(inTrash, {{"destination_resource", work.ID}, {"destination", "out.txt"}})},
      {"file.copy",
       merged(inTrash, {{"destination_resource", work.ID}, {"destination", "out.txt"}})},
      {"file.trash", inTrash},
      {"file.restore", {{"path", "VELKOR~1/t1"}, {"trash_id", "t1"}}},
      {"file.mkdir", {{"path", "VELKOR~1/new"}}},
      {"file.mkdir", {{"path", "VELKOR~2/keep/new"}}},
      {"file.write", merged(chunkOf("x"), {{"path", "VELKOR~1/new.txt"}})},
      {"file.write",
       merged(chunkOf("x"), {{"path", "VELKOR~1/t1"}, {"offset", 12}, {"expected_version", vt}})},
      {"file.move", merged(toTrash, {{"destination", "VELKOR~1/a.txt"}})},
      {"file.move", merged(toTrash, {{"destination", "VELKOR~2/keep/a.txt"}})},
      {"file.move", merged(dirToTrash, {{"destination", "VELKOR~1/dir"}})},
      {"file.move",
       merged(toTrash, {{"destination_resource", other.ID}, {"destination", "VELKOR~1/a.txt"}})},
      {"file.copy", merged(toTrash, {{"destination", "VELKOR~1/a.txt"}})},
      {"file.copy", merged(dirToTrash, {{"destination", "VELKOR~2/dir"}})},
  };
  // The id t2 is not used in the trash. With t1, file.trash could be refused for a collision,
  // which would hide whether the path was refused.
  for (const auto& c : cases)
    EXPECT_EQ(codeOf(exec(c.action, c.args, "t2")), message::kInvalidRelativePath)
        << c.action << " " << c.args.dump();

  EXPECT_EQ(treeOf(kTrash), workTrash);
  EXPECT_EQ(treeOf("C:\\Work\\.Velkoran-Trash-Old"), oldTrash);
  EXPECT_EQ(treeOf("C:\\Other\\.velkoran-trash"), (std::map<std::string, std::string>{}));
  EXPECT_EQ(fs.renames, renames);
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "abc");
  EXPECT_FALSE(fs.exists("C:\\Work\\out.txt"));
  EXPECT_EQ(journal.size(), 1u);
}

// A second name given to a trashed file by another program: the entry's
// final path cannot be asked for (the guard refuses hard-linked files), but
// the path named still lies in the trash.
// What a path names may become the trash between the first look and the pin of
// its folder: the look again once it is pinned keeps the trash out.
TEST_F(FileChanges, TheTrashMadeUnderAShortNameJustBeforeThePinIsOutOfReach) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  // The alias exists before the folder it leads to, so at the first look there is no trash behind
  // it to recognise.
  fs.addShortName("C:\\Work\\VELKOR~1", kTrash);  // the trash itself comes later
  const struct {
    std::string name;
    std::string action;
    json::Value args;
  } cases[] = {
      {"the target", "file.stat", {{"path", "VELKOR~1/t1"}}},
      {"a destination",
       "file.move",
       {{"path", "a.txt"},
        {"expected_version", versionOf("C:\\Work\\a.txt")},
        {"destination_resource", work.ID},
        {"destination", "VELKOR~1/a.txt"}}},
  };
  for (const auto& c : cases) {
    // The hook fires when the command is about to pin the folder and creates the trash, with an
    // entry, at that very moment.
    fs.beforeOpen("C:\\Work\\VELKOR~1", FakeVolume::aPin,
                  [&] { fs.addFile(trashOf("t1"), "in the trash"); });
    EXPECT_EQ(codeOf(exec(c.action, c.args)), message::kInvalidRelativePath) << c.name;
    EXPECT_TRUE(fs.exists(trashOf("t1"))) << c.name << ": the race did not happen";
    // Takes the trash away so that the second case also starts with the alias leading nowhere.
    ASSERT_TRUE(fs.removeByOtherProgram(kTrash));
  }
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "abc");
}

TEST_F(FileChanges, AHardLinkedEntryInTheTrashIsOutOfReachToo) {
  fs.addFile("C:\\Work\\t.txt", "in the trash");
  ASSERT_TRUE(exec("file.trash",
                   {{"path", "t.txt"}, {"expected_version", versionOf("C:\\Work\\t.txt")}}, "t1"));
  // The file now has a name outside the trash as well. The stat must still give the refusal for a
  // path in the trash, not one about hard links.
  fs.addHardLink(trashOf("t1"), "C:\\Other\\second-name.txt");
  fs.addShortName("C:\\Work\\VELKOR~1", kTrash);
  EXPECT_EQ(codeOf(exec("file.stat", {{"path", "VELKOR~1/t1"}})), message::kInvalidRelativePath);
}

// ------------------------------------------------------------ persisted steps

TEST_F(FileChanges, EachPersistedStepIsToldOnceInOrder) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\dir\\x.txt", "x");
  fs.addFile("C:\\Work\\dir\\y\\z.txt", "z");
  const struct {
    std::string action;
    // A function instead of a value, because the versions have to be read when the case runs: some
    // of the files do not exist while the table is being built.
    std::function<json::Value(FileChanges&)> args;
    std::string commandId;
    std::vector<std::string> steps;
  } cases[] = {
      {"file.mkdir",
       [](FileChanges&) {
         return json::Value{{"path", "made"}};
       },
       "c1",
       {"mkdir.created"}},
      {"file.write",
       [](FileChanges&) {
         return merged(chunkOf("new"), {{"path", "new.txt"}});
       },
       "c2",
       {"write.flushed"}},
      {"file.write",
       [](FileChanges& t) {
         return merged(chunkOf("more"), {{"path", "new.txt"},
                                         {"offset", 3},
                                         {"expected_version", t.versionOf("C:\\Work\\new.txt")}});
       },
       "c3",
       {"write.flushed"}},
      {"file.copy",
       [](FileChanges& t) {
         return json::Value{{"path", "a.txt"},
                            {"expected_version", t.versionOf("C:\\Work\\a.txt")},
                            {"destination_resource", t.work.ID},
                            {"destination", "b.txt"}};
       },
       "c4",
       {"copy.part-flushed", "copy.renamed"}},
      {"file.copy",
       [](FileChanges& t) {
         // The folder holds x.txt and y\z.txt, hence two file steps. The subfolder y is created
         // along the way without a step of its own.
         return json::Value{{"path", "dir"},
                            {"expected_version", t.versionOf("C:\\Work\\dir")},
                            {"destination_resource", t.work.ID},
                            {"destination", "dir2"}};
       },
       "c5",
       {"tree.part-created", "tree.file-copied", "tree.file-copied", "tree.renamed"}},
      {"file.move",
       [](FileChanges& t) {
         return json::Value{{"path", "b.txt"},
                            {"expected_version", t.versionOf("C:\\Work\\b.txt")},
                            {"destination_resource", t.other.ID},
                            {"destination", "b.txt"}};
       },
       "c6",
       {"move.renamed"}},
      {"file.trash",
       [](FileChanges& t) {
         return json::Value{{"path", "a.txt"},
                            {"expected_version", t.versionOf("C:\\Work\\a.txt")}};
       },
       "c7",
       {"trash.record-saved", "trash.moved"}},
      {"file.restore",
       [](FileChanges&) {
         // The command id under which a.txt was trashed one case earlier is its trash id here.
         return json::Value{{"path", "a.txt"}, {"trash_id", "c7"}};
       },
       "c8",
       {"restore.moved"}},
      // Refused before anything is persisted.
      {"file.mkdir",
       [](FileChanges&) {
         return json::Value{{"path", "made"}};
       },
       "c9",
       {}},
      {"file.copy",
       [](FileChanges& t) {
         return json::Value{{"path", "a.txt"},
                            {"expected_version", t.versionOf("C:\\Work\\a.txt")},
                            {"destination_resource", t.work.ID},
                            {"destination", "dir2"}};
       },
       "c10",
       {}},
  };
  for (const auto& c : cases) {
    steps.clear();
    auto result = exec(c.action, c.args(*this), c.commandId);
    // In this table a command succeeds exactly when it has steps to report, so the expected
    // outcome follows from the list and needs no field of its own.
    EXPECT_EQ(result.has_value(), !c.steps.empty())
        << c.action << " " << c.commandId << ": " << codeOf(result);
    EXPECT_EQ(steps, c.steps) << c.action << " " << c.commandId;
  }
}

// A command killed right after each persisted step: the process dies there
// (its handles closed as the exception unwinds), and a new process over the
// same volume and journal finds nothing lost and nothing done twice.
struct KillCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters and
  // digits only.
  std::string name;
  // Compared with each name the Reached hook receives. If a command reports the same step several
  // times, it dies at the first.
  std::string step;
  std::function<void(FileChanges&)> arrange;
  // Expected never to return, as the hook throws out of it; the result type only lets a case hand
  // back what exec gives.
  std::function<Result<json::Value>(FileChanges&)> command;
  std::function<void(FileChanges&)> afterwards;  // from a fresh store
};

// googletest finds this by its name and the argument's namespace. Without it a failing case would
// be shown as the raw bytes of the struct.
void PrintTo(const KillCase& c, std::ostream* out) {
  *out << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one FileChanges already has.
class KilledAt : public FileChanges, public ::testing::WithParamInterface<KillCase> {};

// Arranges the disk, lets the command die at the chosen step, checks that unwinding released
// everything, then builds a new store and looks at what is left. Only the volume, the journal and
// the fixture's own notes outlive the death; store and listings start anew.
TEST_P(KilledAt, LosesNothingAndRepeatsNothing) {
  const auto& c = GetParam();
  c.arrange(*this);
  // Arranging may itself run commands: the restore case trashes a file first. Steps are cleared
  // and the kill is armed only now, so that neither those steps nor an early death get into the
  // case.
  steps.clear();
  killAt = c.step;
  try {
    (void)c.command(*this);
    // Reached only if the command came back, which means that the step was never reported. Without
    // this the case would pass without testing a crash.
    ADD_FAILURE() << "not killed at " << c.step << "; steps: " << ::testing::PrintToString(steps);
  } catch (const Killed& killed) {
    EXPECT_EQ(killed.step, c.step);
  }
  // exec checks for open handles too, but the exception leaves it before that check, so it is made
  // here.
  EXPECT_EQ(fs.openHandles(), 0u) << "the killed command left a handle open";
  // try_lock takes the lock when it is free, which is why it is given back straight away.
  EXPECT_TRUE(store->mu.try_lock()) << "the killed command kept the lock";
  store->mu.unlock();
  // Disarmed before the new store is used, because the checks afterwards often run the same
  // command again and must get past the step that killed it.
  killAt.clear();
  freshStore();
  c.afterwards(*this);
}

// Serves moves as well as copies, since both take the same arguments. The version is read at the
// time of the call, so the source has to exist then; path is a single name directly in C:\Work, as
// it is put into the native path unchanged.
json::Value copyOf(FileChanges& t, const std::string& path, const std::string& destination) {
  return {{"path", path},
          {"expected_version", t.versionOf("C:\\Work\\" + path)},
          {"destination_resource", t.work.ID},
          {"destination", destination}};
}

std::vector<KillCase> killCases() {
  // The lambdas take this by copy, not by reference, because the returned cases are run long after
  // this function has ended.
  const auto content = bytesOf(70000);
  return {
      {"MkdirAfterTheFolderWasMade", "mkdir.created", [](FileChanges&) {},
       [](FileChanges& t) {
         return t.exec("file.mkdir", {{"path", "made"}});
       },
       [](FileChanges& t) {
         EXPECT_TRUE(t.fs.entryStatus("C:\\Work\\made").value().directory());
         // A repeat finds the folder made before the crash and is told so by the kind of the
         // error. The caller can thus tell that the work is done.
         auto again = t.exec("file.mkdir", {{"path", "made"}});
         ASSERT_FALSE(again);
         EXPECT_EQ(again.error().kind, ErrorKind::kExists);
       }},
      {"WriteAfterTheChunkWasFlushed", "write.flushed",
       [](FileChanges& t) {
         t.fs.addFile("C:\\Work\\up.bin", "abc");
         // The version from before the write is passed on through the fixture, because the repeat
         // after the crash has to send exactly what the first attempt sent.
         t.noted["version"] = t.versionOf("C:\\Work\\up.bin");
       },
       [](FileChanges& t) {
         return t.exec(
             "file.write",
             merged(chunkOf("def"),
                    {{"path", "up.bin"}, {"offset", 3}, {"expected_version", t.noted["version"]}}));
       },
       [](FileChanges& t) {
         EXPECT_EQ(t.fs.content("C:\\Work\\up.bin"), "abcdef");
         // The same command again, with offset 3 and the old version. The file is six bytes long
         // by now, so the repeat is refused and the chunk cannot be added a second time.
         EXPECT_EQ(codeOf(t.exec("file.write", merged(chunkOf("def"),
                                                      {{"path", "up.bin"},
                                                       {"offset", 3},
                                                       {"expected_version", t.noted["version"]}}))),
                   message::kVersionChanged);
         EXPECT_EQ(t.fs.content("C:\\Work\\up.bin"), "abcdef") << "the chunk went in twice";
         // Work goes on from what is really on the disk: the chunk that was killed after its flush
         // counts, so the next one starts at 3 + 3 = 6 with the version read anew.
         auto next = t.exec(
             "file.write",
             merged(chunkOf("ghi"), {{"path", "up.bin"},
                                     {"offset", 6},
                                     {"expected_version", t.versionOf("C:\\Work\\up.bin")}}));
         ASSERT_TRUE(next) << next.error().text;
         EXPECT_EQ(t.fs.content("C:\\Work\\up.bin"), "abcdefghi");
       }},
      {"CopyAfterThePartWasFlushed", "copy.part-flushed",
       [content](FileChanges& t) { t.fs.addFile("C:\\Work\\a.bin", content); },
       [](FileChanges& t) { return t.exec("file.copy", copyOf(t, "a.bin", "c.bin")); },
       [content](FileChanges& t) {
         // The crash falls between flush and rename: the source is whole, the final name is still
         // free and the part is complete but remains a part.
         EXPECT_EQ(t.fs.content("C:\\Work\\a.bin"), content);
         EXPECT_FALSE(t.fs.exists("C:\\Work\\c.bin"));
         ASSERT_TRUE(t.fs.exists(FileChanges::partOf("C:\\Work\\c.bin")))
             << "a crash leaves the flushed part file";
         EXPECT_EQ(t.fs.content(FileChanges::partOf("C:\\Work\\c.bin")), content);
         // The same command id leads to the same part name, which is taken. The left part is not
         // adopted, although it happens to be complete here.
         auto same = t.exec("file.copy", copyOf(t, "a.bin", "c.bin"));
         ASSERT_FALSE(same);
         EXPECT_EQ(same.error().kind, ErrorKind::kExists);
         EXPECT_EQ(t.fs.content(FileChanges::partOf("C:\\Work\\c.bin")), content);
         // A different id gives a different part name, so the copy can be made without first
         // removing what the crash left.
         auto retried = t.exec("file.copy", copyOf(t, "a.bin", "c.bin"), "local-retry");
         ASSERT_TRUE(retried) << retried.error().text;
         EXPECT_EQ(t.fs.content("C:\\Work\\c.bin"), content);
       }},
      {"CopyAfterThePartWasRenamed", "copy.renamed",
       [content](FileChanges& t) { t.fs.addFile("C:\\Work\\a.bin", content); },
       [](FileChanges& t) { return t.exec("file.copy", copyOf(t, "a.bin", "c.bin")); },
       [content](FileChanges& t) {
         // The rename is the last persisted step of the copy, so dying after it loses only the
         // answer; source, copy and folder look as they do after a success.
         EXPECT_EQ(t.fs.content("C:\\Work\\a.bin"), content);
         EXPECT_EQ(t.fs.content("C:\\Work\\c.bin"), content);
         EXPECT_TRUE(t.partsIn("C:\\Work").empty());
       }},
      {"MoveAfterTheRename", "move.renamed",
       [](FileChanges& t) { t.fs.addFile("C:\\Work\\a.txt", "abc"); },
       [](FileChanges& t) { return t.exec("file.move", copyOf(t, "a.txt", "b.txt")); },
       [](FileChanges& t) {
         // The move is one rename, so there is no moment with both names or with neither; after
         // the crash the file is found under the new name alone.
         EXPECT_FALSE(t.fs.exists("C:\\Work\\a.txt"));
         EXPECT_EQ(t.fs.content("C:\\Work\\b.txt"), "abc");
       }},
      {"TrashAfterTheRecord", "trash.record-saved",
       [](FileChanges& t) { t.fs.addFile("C:\\Work\\a.txt", "abc"); },
       [](FileChanges& t) {
         return t.exec("file.trash",
                       {{"path", "a.txt"}, {"expected_version", t.versionOf("C:\\Work\\a.txt")}},
                       "t-killed");
       },
       [](FileChanges& t) {
         // The record was saved but the move never happened: the file is still in its place and
         // the record points to a stored path where nothing lies.
         EXPECT_EQ(t.fs.content("C:\\Work\\a.txt"), "abc");
         EXPECT_EQ(t.journal.at("t-killed"),
                   (TrashRecord{t.work.ID, "a.txt", FileChanges::trashOf("t-killed")}));
         EXPECT_FALSE(t.fs.exists(FileChanges::trashOf("t-killed")));
         // The file is trashed again under a new id and gets its own record; the one left by the
         // crash stays in the journal and does not stand in the way.
         auto later = t.exec(
             "file.trash",
             {{"path", "a.txt"}, {"expected_version", t.versionOf("C:\\Work\\a.txt")}}, "t-later");
         ASSERT_TRUE(later) << later.error().text;
         EXPECT_EQ(t.fs.content(FileChanges::trashOf("t-later")), "abc");
         EXPECT_EQ(t.journal.at("t-later"),
                   (TrashRecord{t.work.ID, "a.txt", FileChanges::trashOf("t-later")}));
       }},
      {"TrashAfterTheMove", "trash.moved",
       [](FileChanges& t) {
         t.fs.addFile("C:\\Work\\a.txt", "abc");
         // Noted before the trashing, so that the restore after the crash can be checked against
         // the file as it originally was.
         t.noted["version"] = t.versionOf("C:\\Work\\a.txt");
       },
       [](FileChanges& t) {
         return t.exec("file.trash", {{"path", "a.txt"}, {"expected_version", t.noted["version"]}},
                       "t-killed");
       },
       [](FileChanges& t) {
         EXPECT_FALSE(t.fs.exists("C:\\Work\\a.txt"));
         EXPECT_EQ(t.fs.content(FileChanges::trashOf("t-killed")), "abc");
         EXPECT_EQ(t.journal.at("t-killed"),
                   (TrashRecord{t.work.ID, "a.txt", FileChanges::trashOf("t-killed")}));
         // The new store knows the entry only through the journal. The record saved before the
         // move is enough to bring the file back, although the caller never had an answer to the
         // trash command.
         auto restored = t.exec("file.restore", {{"path", "a.txt"}, {"trash_id", "t-killed"}});
         ASSERT_TRUE(restored) << restored.error().text;
         EXPECT_EQ(t.fs.content("C:\\Work\\a.txt"), "abc");
         EXPECT_EQ(t.versionOf("C:\\Work\\a.txt"), t.noted["version"]);
       }},
      {"RestoreAfterTheMove", "restore.moved",
       [](FileChanges& t) {
         t.fs.addFile("C:\\Work\\a.txt", "abc");
         // The kill is not armed yet, so this trashing runs to its end and only the restore after
         // it is cut off.
         ASSERT_TRUE(t.exec(
             "file.trash",
             {{"path", "a.txt"}, {"expected_version", t.versionOf("C:\\Work\\a.txt")}}, "t1"));
       },
       [](FileChanges& t) {
         return t.exec("file.restore", {{"path", "a.txt"}, {"trash_id", "t1"}});
       },
       [](FileChanges& t) {
         EXPECT_EQ(t.fs.content("C:\\Work\\a.txt"), "abc");
         EXPECT_FALSE(t.fs.exists(FileChanges::trashOf("t1")));
         // Repeating the restore cannot do harm twice: the entry has left the trash and its name
         // is taken, so the repeat is refused and the file stays as restored.
         EXPECT_EQ(codeOf(t.exec("file.restore", {{"path", "a.txt"}, {"trash_id", "t1"}})),
                   message::kDestinationExists);
         EXPECT_EQ(t.fs.content("C:\\Work\\a.txt"), "abc");
       }},
      {"FolderCopyAfterThePartFolderWasMade", "tree.part-created",
       [](FileChanges& t) {
         t.fs.addFile("C:\\Work\\src\\a.txt", "a");
         t.fs.addFile("C:\\Work\\src\\b\\c.txt", "c");
       },
       [](FileChanges& t) { return t.exec("file.copy", copyOf(t, "src", "dst")); },
       [](FileChanges& t) {
         // Only the part folder exists, and it is still empty. The name dst does not appear before
         // the whole tree has been copied.
         EXPECT_FALSE(t.fs.exists("C:\\Work\\dst"));
         EXPECT_EQ(t.treeOf(FileChanges::partOf("C:\\Work\\dst")),
                   (std::map<std::string, std::string>{}));
         // A folder copy treats a left part folder as a file copy treats a left part file: the
         // same id is refused, a new id starts afresh.
         auto same = t.exec("file.copy", copyOf(t, "src", "dst"));
         ASSERT_FALSE(same);
         EXPECT_EQ(same.error().kind, ErrorKind::kExists);
         auto retried = t.exec("file.copy", copyOf(t, "src", "dst"), "local-retry");
         ASSERT_TRUE(retried) << retried.error().text;
         EXPECT_EQ(t.treeOf("C:\\Work\\dst"), t.treeOf("C:\\Work\\src"));
       }},
      {"FolderCopyAfterTheFirstFile", "tree.file-copied",
       [content](FileChanges& t) {
         // Two files, so that the first report of a copied file leaves one still to be copied.
         t.fs.addFile("C:\\Work\\src\\a\\x.bin", content);
         t.fs.addFile("C:\\Work\\src\\b.txt", "b");
       },
       [](FileChanges& t) { return t.exec("file.copy", copyOf(t, "src", "dst")); },
       [content](FileChanges& t) {
         // The tree is half copied, and that is visible only under the part name: a/x.bin is there
         // with all its bytes, b.txt is not.
         EXPECT_FALSE(t.fs.exists("C:\\Work\\dst"));
         EXPECT_EQ(t.treeOf(FileChanges::partOf("C:\\Work\\dst")),
                   (std::map<std::string, std::string>{{"/a/", ""}, {"/a/x.bin", content}}));
         auto same = t.exec("file.copy", copyOf(t, "src", "dst"));
         ASSERT_FALSE(same);
         EXPECT_EQ(same.error().kind, ErrorKind::kExists);
         // The retry copies the complete tree again under its own part name, so the result matches
         // the source and not the half left by the crash.
         auto retried = t.exec("file.copy", copyOf(t, "src", "dst"), "local-retry");
         ASSERT_TRUE(retried) << retried.error().text;
         EXPECT_EQ(t.treeOf("C:\\Work\\dst"), t.treeOf("C:\\Work\\src"));
       }},
      {"FolderCopyAfterTheRename", "tree.renamed",
       [](FileChanges& t) {
         t.fs.addFile("C:\\Work\\src\\a.txt", "a");
         t.fs.addFile("C:\\Work\\src\\b\\c.txt", "c");
       },
       [](FileChanges& t) { return t.exec("file.copy", copyOf(t, "src", "dst")); },
       [](FileChanges& t) {
         // Once renamed, the copy is complete and no part is left, so after this step a crash
         // needs no retry.
         EXPECT_EQ(t.treeOf("C:\\Work\\dst"), t.treeOf("C:\\Work\\src"));
         EXPECT_TRUE(t.partsIn("C:\\Work").empty());
       }},
  };
}

// The cases cover each step name that EachPersistedStepIsToldOnceInOrder expects. A step added to
// a command is killed at only if it gets a case of its own in killCases.
INSTANTIATE_TEST_SUITE_P(EveryStep, KilledAt, ::testing::ValuesIn(killCases()),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace velkoran::files::test
