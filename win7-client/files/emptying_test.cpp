// Emptying the trash of one root: what goes (its entries and their records),
// what stays (the other root's trash, anything the guard refuses), and what
// a command killed at each persisted step leaves for the next one.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "win7-client/files/changes_fixture_test.hpp"

namespace velkoran::files::test {
namespace {

// Three entries trashed from C:\Work (a file, a folder with a subfolder, a
// file inside a folder), one from C:\Other, and one restored again, whose
// record stays.
class Emptying : public FileChanges {
 public:
  Emptying() {
    fs.addFile("C:\\Work\\a.txt", "abc");
    fs.addFile("C:\\Work\\dir\\x.txt", "xx");
    fs.addFile("C:\\Work\\dir\\inner\\y.txt", "yyyy");
    fs.addFile("C:\\Work\\dir\\inner\\z.txt", "z");
    fs.addFile("C:\\Work\\sub\\s.txt", "sssss");
    fs.addFile("C:\\Work\\back.txt", "bb");
    fs.addFile("C:\\Other\\b.txt", "b");
    trash(work, "a.txt", "t-a");
    trash(work, "dir", "t-dir");
    trash(work, "sub/s.txt", "t-s");
    trash(other, "b.txt", "t-other");
    trash(work, "back.txt", "t-back");
    EXPECT_TRUE(exec("file.restore", {{"path", "back.txt"}, {"trash_id", "t-back"}}, "local-r"));
    steps.clear();
  }

  void trash(const FileRoot& root, const std::string& path, const std::string& id) {
    std::string native = root.Path + "\\" + path;
    for (char& c : native)
      if (c == '/') c = '\\';
    auto done =
        exec("file.trash",
             {{"resource", root.ID}, {"path", path}, {"expected_version", versionOf(native)}}, id);
    EXPECT_TRUE(done) << path << ": " << codeOf(done);
  }

  // The Files tab's way in: arguments already read, and their canonical text.
  Result<json::Value> local(std::string_view action, json::Value args = json::Value::object()) {
    FileArgs read;
    EXPECT_TRUE(json::strict(argsOf(std::move(args)), read));
    auto result = run(*store, action, read, json::canonical(read).value(), "local-empty");
    EXPECT_EQ(fs.openHandles(), 0u) << action << " left a handle open; " << codeOf(result);
    return result;
  }

  // A folder's tree, or a file's or link's content.
  std::map<std::string, std::string> wholeTree(const std::string& path) {
    const auto status = fs.entryStatus(path).value();
    if (status.directory() && !status.reparsePoint()) return treeOf(path);
    return {{"", fs.content(path)}};
  }

  // Every entry under the trash folder of C:\Work, as treeOf shows them.
  std::map<std::string, std::string> trashTree() { return treeOf(kTrash); }
};

TEST_F(Emptying, EveryEntryOfTheRootGoesWithItsRecordAndNothingElse) {
  fs.addFile(std::string(kTrash) + "\\notes.txt", "not a trash id");
  // Named like the other root's entry, whose record is not this one's to forget.
  fs.addFile(trashOf("t-other"), "o");
  auto outside = treeOf("C:\\Work");
  const auto otherRoot = treeOf("C:\\Other");
  auto summary = local(kTrashSummary);
  ASSERT_TRUE(summary) << codeOf(summary);
  EXPECT_EQ(*summary, (json::Value{{"entries", 4}, {"size", 3 + 2 + 4 + 1 + 1 + 5}}));

  auto emptied = local(kEmptyTrash);
  ASSERT_TRUE(emptied) << codeOf(emptied);
  EXPECT_EQ(*emptied, (json::Value{{"emptied", 4}, {"kept", 0}}));
  EXPECT_EQ(trashTree(), (std::map<std::string, std::string>{{"/notes.txt", "not a trash id"}}));
  EXPECT_EQ((std::set<std::string>{"t-back", "t-other"}), [&] {
    std::set<std::string> ids;
    for (const auto& [id, record] : journal) ids.insert(id);
    return ids;
  }());
  EXPECT_EQ(treeOf("C:\\Other"), otherRoot);
  auto now = treeOf("C:\\Work");
  std::erase_if(now, [](const auto& entry) { return entry.first.starts_with("/.velkoran-trash"); });
  std::erase_if(outside,
                [](const auto& entry) { return entry.first.starts_with("/.velkoran-trash"); });
  EXPECT_EQ(now, outside);
  // Each entry out of reach first, its record next, then its parts bottom up.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "empty.marked", "empty.record-removed", "empty.part-removed",  // t-a
                       "empty.marked", "empty.record-removed", "empty.part-removed",
                       "empty.part-removed", "empty.part-removed", "empty.part-removed",
                       "empty.part-removed",  // t-dir: x, y, z, inner, itself
                       "empty.marked", "empty.record-removed", "empty.part-removed",  // t-other
                       "empty.marked", "empty.record-removed", "empty.part-removed"}));
  EXPECT_EQ(*local(kTrashSummary), (json::Value{{"entries", 0}, {"size", 0}}));
  EXPECT_EQ(*local(kEmptyTrash), (json::Value{{"emptied", 0}, {"kept", 0}}));
}

TEST_F(Emptying, ARootWhoseTrashWasNeverMadeHasNothingToEmpty) {
  fs.addFile("C:\\Third\\t.txt", "t");
  auto third = chooseRoot(guard, "C:\\Third", roots);
  ASSERT_TRUE(third);
  roots = *third;
  freshStore();
  const auto id = roots.back().ID;
  EXPECT_EQ(*local(kTrashSummary, {{"resource", id}}), (json::Value{{"entries", 0}, {"size", 0}}));
  EXPECT_EQ(*local(kEmptyTrash, {{"resource", id}}), (json::Value{{"emptied", 0}, {"kept", 0}}));
  EXPECT_FALSE(fs.exists("C:\\Third\\.velkoran-trash"));
}

TEST_F(Emptying, OnlyTheFilesTabCanAskAndNotBelowAReadOnlyRootNorForAPath) {
  const auto before = trashTree();
  for (const auto action : {kTrashSummary, kEmptyTrash})
    EXPECT_EQ(codeOf(exec(action)), message::kPermissionDenied) << action;
  EXPECT_EQ(codeOf(local(kEmptyTrash, {{"path", "dir"}})), message::kInvalidArguments);
  allowed = {"files_read"};
  EXPECT_EQ(codeOf(local(kEmptyTrash)), message::kPermissionDenied);
  EXPECT_TRUE(local(kTrashSummary));
  allowed = {"files_read", "files_write"};
  roots[0].ReadOnly = true;
  freshStore();
  fs.calls.clear();
  EXPECT_EQ(codeOf(local(kEmptyTrash)), message::kRootReadOnly);
  EXPECT_TRUE(fs.calls.empty());
  EXPECT_EQ(trashTree(), before);
  EXPECT_EQ(journal.size(), 5u);
}

// Something inside the trash the guard will not remove: that entry stays
// whole with its record, the others go.
struct RefusedCase {
  std::string name;
  std::function<void(FakeVolume&)> arrange;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedInTheTrash : public Emptying, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedInTheTrash, IsLeftAloneWithItsRecordWhileTheRestGoes) {
  GetParam().arrange(fs);
  const auto kept = wholeTree(trashOf("t-dir"));
  const auto otherRoot = treeOf("C:\\Other");
  const auto keptTop = fs.entryStatus(trashOf("t-dir")).value();
  auto emptied = local(kEmptyTrash);
  ASSERT_TRUE(emptied) << codeOf(emptied);
  EXPECT_EQ(*emptied, (json::Value{{"emptied", 2}, {"kept", 1}}));
  EXPECT_EQ(fs.entryStatus(trashOf("t-dir")).value(), keptTop);
  EXPECT_EQ(wholeTree(trashOf("t-dir")), kept);
  EXPECT_TRUE(journal.contains("t-dir"));
  EXPECT_FALSE(fs.exists(trashOf("t-a")));
  EXPECT_FALSE(fs.exists(trashOf("t-s")));
  EXPECT_EQ(treeOf("C:\\Other"), otherRoot);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, RefusedInTheTrash,
    ::testing::Values(
        RefusedCase{"ASymbolicLinkToAFileOutside",
                    [](FakeVolume& fs) {
                      fs.addSymlink(std::string(FileChanges::kTrash) + "\\t-dir\\inner\\ln",
                                    "C:\\Other\\b.txt");
                    }},
        RefusedCase{"AJunctionToAFolderOutside",
                    [](FakeVolume& fs) {
                      fs.addJunction(std::string(FileChanges::kTrash) + "\\t-dir\\j", "C:\\Other");
                    }},
        RefusedCase{"AHardLinkDeepInside",
                    [](FakeVolume& fs) {
                      fs.addFile("C:\\Other\\kept.txt", "kept");
                      fs.addHardLink("C:\\Other\\kept.txt",
                                     std::string(FileChanges::kTrash) + "\\t-dir\\inner\\hl.txt");
                    }},
        RefusedCase{"AHardLinkedFileAsTheEntry",
                    [](FakeVolume& fs) {
                      fs.removeByOtherProgram(std::string(FileChanges::kTrash) + "\\t-dir").value();
                      fs.addFile("C:\\Other\\kept.txt", "kept");
                      fs.addHardLink("C:\\Other\\kept.txt",
                                     std::string(FileChanges::kTrash) + "\\t-dir");
                    }},
        RefusedCase{"ASymbolicLinkAsTheEntry",
                    [](FakeVolume& fs) {
                      fs.removeByOtherProgram(std::string(FileChanges::kTrash) + "\\t-dir").value();
                      fs.addSymlink(std::string(FileChanges::kTrash) + "\\t-dir", "C:\\Other",
                                    true);
                    }},
        RefusedCase{"AReadOnlyFileInside",
                    [](FakeVolume& fs) {
                      fs.setReadOnly(std::string(FileChanges::kTrash) + "\\t-dir\\inner\\z.txt",
                                     true);
                    }}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A command killed right after the k-th persisted step of an emptying, for
// every k: from a fresh start every entry is still restorable as it was, or
// out of reach; the next emptying finishes the rest and removes nothing,
// renames nothing and forgets no record a second time.
class Scene : public Emptying {
 public:
  void TestBody() override {}
};

TEST(EmptyingKilled, AtEachPersistedStepLosesNothingAndRepeatsNothing) {
  const std::set<std::string> ids{"t-a", "t-dir", "t-s"};
  std::size_t total = 0;
  {
    Scene dry;
    ASSERT_TRUE(dry.local(kEmptyTrash));
    total = dry.steps.size();
  }
  ASSERT_EQ(total, 13u);
  for (std::size_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    Scene t;
    std::map<std::string, std::map<std::string, std::string>> trashed;
    for (const auto& id : ids) trashed[id] = t.wholeTree(FileChanges::trashOf(id));
    const auto records = t.journal;
    std::vector<std::string> removed;
    std::size_t reached = 0;
    t.onStep = [&](std::string_view step) {
      if (++reached == k) throw Killed{std::string(step)};
    };
    auto logRemovals = [&] {
      t.store->Remove = [&t, &removed, remove = t.store->Remove](std::string_view path,
                                                                 const EntryInfo& expected) {
        removed.emplace_back(path);
        return remove(path, expected);
      };
    };
    logRemovals();
    EXPECT_THROW((void)t.local(kEmptyTrash), Killed);
    EXPECT_EQ(t.fs.openHandles(), 0u);

    t.onStep = nullptr;
    t.freshStore();
    logRemovals();
    for (const auto& id : ids) {
      const bool inPlace = t.fs.exists(FileChanges::trashOf(id));
      if (inPlace) {
        // Restorable as it was: never a part of it gone.
        EXPECT_EQ(t.wholeTree(FileChanges::trashOf(id)), trashed[id]) << id;
        ASSERT_TRUE(t.journal.contains(id)) << id << ": an entry outlived its record";
        EXPECT_EQ(t.journal.at(id), records.at(id)) << id;
      } else {
        // Out of reach; whatever is left of it waits under its emptying name.
        EXPECT_FALSE(t.journal.contains(id) &&
                     !t.fs.exists(FileChanges::trashOf(id) + std::string(kEmptyingSuffix)))
            << id << ": a record outlived its entry";
      }
    }
    auto finished = t.local(kEmptyTrash);
    ASSERT_TRUE(finished) << codeOf(finished);
    EXPECT_EQ(t.trashTree(), (std::map<std::string, std::string>{}));
    for (const auto& id : ids) EXPECT_FALSE(t.journal.contains(id)) << id;
    EXPECT_TRUE(t.journal.contains("t-other"));
    std::set<std::string> once(removed.begin(), removed.end());
    EXPECT_EQ(once.size(), removed.size()) << ::testing::PrintToString(removed);
    std::set<std::string> renamed(t.fs.renames.begin(), t.fs.renames.end());
    EXPECT_EQ(renamed.size(), t.fs.renames.size()) << ::testing::PrintToString(t.fs.renames);
    t.TearDown();
  }
}

}  // namespace
}  // namespace velkoran::files::test
