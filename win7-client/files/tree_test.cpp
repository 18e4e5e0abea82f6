// The commands that walk a whole folder tree: a folder's copy and the
// recursive search.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "win7-client/files/changes_fixture_test.hpp"

namespace velkoran::files::test {
namespace {

// The digest of a folder copy: one line per file copied, in copy order.
std::string treeDigest(const std::vector<std::pair<std::string, std::string>>& files) {
  // Each line is the path, a zero byte, the hash of the content and a newline. The zero byte is
  // built by count because a "\0" literal would be taken as an empty C string. With no files the
  // result is the hash of empty text.
  std::string lines;
  for (const auto& [path, content] : files)
    lines += path + std::string(1, '\0') + protocol::hash(content) + "\n";
  return protocol::hash(lines);
}

json::Value copyArgs(FileChanges& t, const std::string& path, const std::string& destination) {
  // The version is taken when the arguments are built, so call this after the last intended change
  // to the source.
  return {{"path", path},
          {"expected_version", t.versionOf("C:\\Work\\" + path)},
          {"destination_resource", t.work.ID},
          {"destination", destination}};
}

std::size_t filesIn(const std::map<std::string, std::string>& tree) {
  // The tree map marks folders with a trailing slash, so what remains are files.
  return static_cast<std::size_t>(
      std::ranges::count_if(tree, [](const auto& entry) { return !entry.first.ends_with('/'); }));
}

// "d/d/.../d" of n folders.
std::string chain(int n) {
  // chain(3) gives "d/d/d"; an n below 1 still gives one folder.
  std::string path = "d";
  for (int i = 1; i < n; ++i) path += "/d";
  return path;
}

std::string nativeOf(std::string relative) {
  std::ranges::replace(relative, '/', '\\');
  return relative;
}

// ------------------------------------------------------------- folder copies

TEST_F(FileChanges, AFolderIsCopiedDepthFirstInTheVolumesOrder) {
  const auto big = bytesOf(70000);
  fs.addFile("C:\\Work\\src\\z.txt", "zz");
  fs.addFile("C:\\Work\\src\\B.txt", "B!");
  fs.addFile("C:\\Work\\src\\c\\d.bin", big);
  fs.addFile("C:\\Work\\src\\c\\e\\f.txt", "");
  fs.mkdir("C:\\Work\\src\\empty");
  fs.addFile("C:\\Work\\src\\a.txt", "a");
  // Folded-name order, each folder finished before the next name: neither
  // byte order ("B.txt" first) nor breadth first ("z.txt" before "c\d.bin").
  const std::vector<std::pair<std::string, std::string>> order = {
      {"/a.txt", "a"}, {"/B.txt", "B!"}, {"/c/d.bin", big}, {"/c/e/f.txt", ""}, {"/z.txt", "zz"}};
  const auto part = partOf("C:\\Work\\dst");

  auto copied = exec("file.copy", copyArgs(*this, "src", "dst"));
  ASSERT_TRUE(copied) << copied.error().text;
  // The size is 1 + 2 + 70000 + 0 + 2 = 70005 bytes. The empty file counts among the five, while
  // folders count in neither number.
  EXPECT_EQ(
      *copied,
      (json::Value{
          {"copied", true}, {"files", 5}, {"size", 70005}, {"tree_sha256", treeDigest(order)}}));
  EXPECT_EQ(treeOf("C:\\Work\\dst"), treeOf("C:\\Work\\src"));
  // The digest has lines for files alone and cannot show a lost empty folder, so this one is
  // looked for by name.
  EXPECT_TRUE(treeOf("C:\\Work\\dst").contains("/empty/"));
  std::vector<std::string> flushed;
  for (const auto& [path, content] : order) flushed.push_back(part + nativeOf(path));
  EXPECT_EQ(fs.flushed, flushed) << "each file is flushed in the part folder, in copy order";
  // One rename from the part folder is expected, so the destination name appears with the whole
  // tree already under it.
  EXPECT_EQ(fs.renames, std::vector<std::string>{part + " -> C:\\Work\\dst"});
  EXPECT_TRUE(partsIn("C:\\Work").empty());

  // The digest is built from paths relative to the copied folder, so the same tree under another
  // root must give the same value.
  auto toOther = exec("file.copy",
                      merged(copyArgs(*this, "src", "dst"), {{"destination_resource", other.ID}}));
  ASSERT_TRUE(toOther) << toOther.error().text;
  EXPECT_EQ(toOther->at("tree_sha256"), treeDigest(order));
  EXPECT_EQ(treeOf("C:\\Other\\dst"), treeOf("C:\\Work\\src"));
}

TEST_F(FileChanges, AFolderCopyOfEmptyFoldersOrOneFile) {
  fs.mkdir("C:\\Work\\bare");
  fs.mkdir("C:\\Work\\folders\\e1");
  fs.mkdir("C:\\Work\\folders\\e2\\e3");
  fs.addFile("C:\\Work\\one\\a.txt", "hello");
  // Trees without files must give the empty digest however many folders they hold. The line for
  // "one" is written out here instead of going through treeDigest, which checks the helper's
  // format as well.
  const struct {
    std::string source;
    std::int64_t files;
    std::int64_t size;
    std::string digest;
  } cases[] = {
      {"bare", 0, 0, std::string(kEmptyDigest)},
      {"folders", 0, 0, std::string(kEmptyDigest)},
      {"one", 1, 5, protocol::hash(std::string("/a.txt") + '\0' + protocol::hash("hello") + "\n")},
  };
  for (const auto& c : cases) {
    auto copied = exec("file.copy", copyArgs(*this, c.source, c.source + "-copy"));
    ASSERT_TRUE(copied) << c.source << ": " << copied.error().text;
    EXPECT_EQ(
        *copied,
        (json::Value{
            {"copied", true}, {"files", c.files}, {"size", c.size}, {"tree_sha256", c.digest}}))
        << c.source;
    EXPECT_EQ(treeOf("C:\\Work\\" + c.source + "-copy"), treeOf("C:\\Work\\" + c.source));
  }
}

TEST_F(FileChanges, AFolderCopyLeavesTheTrashOutAtAnyLevel) {
  fs.addFile("C:\\Work\\src\\.velkoran-trash\\x.txt", "trashed");
  // The different case and the added suffix show that names are matched by their beginning,
  // without regard to case. The next entry shows that a file with such a name is left out like a
  // folder.
  fs.addFile("C:\\Work\\src\\sub\\.VELKORAN-TRASH-old\\y.txt", "trashed too");
  fs.addFile("C:\\Work\\src\\sub\\.velkoran-trashcan", "a trash-like file");
  fs.addFile("C:\\Work\\src\\keep.txt", "k");
  fs.addFile("C:\\Work\\src\\sub\\keep2.txt", "k2");
  auto copied = exec("file.copy", copyArgs(*this, "src", "dst"));
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(treeOf("C:\\Work\\dst"),
            (std::map<std::string, std::string>{
                {"/keep.txt", "k"}, {"/sub/", ""}, {"/sub/keep2.txt", "k2"}}));
  // The trash is missing from the totals too: "k" and "k2" make two files and 3 bytes.
  EXPECT_EQ(
      *copied,
      (json::Value{{"copied", true},
                   {"files", 2},
                   {"size", 3},
                   {"tree_sha256", treeDigest({{"/keep.txt", "k"}, {"/sub/keep2.txt", "k2"}})}}));
}

TEST_F(FileChanges, ALinkAnywhereInTheTreeStopsItsCopy) {
  // This text is a marker: if it turned up in a part folder, the copy would have read through a
  // link.
  fs.addFile("C:\\Work\\secret.txt", "reached through a link");
  const struct {
    std::string name;
    std::function<void(FileChanges&, const std::string&)> plant;
  } cases[] = {
      {"a junction at the top",
       [](FileChanges& t, const std::string& src) { t.fs.addJunction(src + "\\j", "C:\\Other"); }},
      {"a file symlink below",
       [](FileChanges& t, const std::string& src) {
         t.fs.addSymlink(src + "\\a\\b\\l.txt", "C:\\Work\\secret.txt");
       }},
      {"a folder symlink below",
       [](FileChanges& t, const std::string& src) {
         t.fs.addSymlink(src + "\\a\\dl", "C:\\Work", true);
       }},
      {"a device below",
       [](FileChanges& t, const std::string& src) { t.fs.addDevice(src + "\\a\\pipe"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs its own name, since the part folder of a stopped copy stays behind and would
    // block the next one.
    const auto name = "src" + std::to_string(++n);
    const auto src = "C:\\Work\\" + name;
    fs.addFile(src + "\\0.txt", "first");
    fs.addFile(src + "\\a\\1.txt", "second");
    c.plant(*this, src);
    const auto destination = name + "-copy";
    const auto part = partOf("C:\\Work\\" + destination);
    EXPECT_EQ(codeOf(exec("file.copy", copyArgs(*this, name, destination))),
              message::kLinkOrSpecial)
        << c.name;
    EXPECT_FALSE(fs.exists("C:\\Work\\" + destination)) << c.name;
    ASSERT_TRUE(fs.exists(part)) << c.name << ": the part folder stays";
    const auto kept = treeOf(part);
    for (const auto& [path, content] : kept)
      EXPECT_NE(content, "reached through a link") << c.name << " " << path;

    // The destination does not exist, so what is taken is the part folder left by the first try.
    // The second try must neither resume it nor clear it away, hence the comparison with the kept
    // tree.
    auto again = exec("file.copy", copyArgs(*this, name, destination));
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().kind, ErrorKind::kExists) << c.name;
    EXPECT_EQ(treeOf(part), kept) << c.name;
  }
}

TEST_F(FileChanges, FiveThousandFilesAreCopiedAndTheNextStopsTheCopyRightAfterIt) {
  fs.mkdir("C:\\Work\\full");
  // Exactly at the limit, so this copy must still succeed.
  fs.addFiles("C:\\Work\\full", 5000);
  auto copied = exec("file.copy", copyArgs(*this, "full", "full-copy"));
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(copied->at("files"), 5000);
  EXPECT_EQ(filesIn(treeOf("C:\\Work\\full-copy")), 5000u);

  // 2000 and 3005 files: the 5001st copy is b\f003000.
  fs.mkdir("C:\\Work\\spread\\a");
  fs.mkdir("C:\\Work\\spread\\b");
  fs.addFiles("C:\\Work\\spread\\a", 2000);
  // Neither folder exceeds 5000 files alone, so it is the running total that must stop the copy.
  // After the 2000 files of a, the 5001st copy is the 3001st of b, and numbering starts at
  // f000000.
  fs.addFiles("C:\\Work\\spread\\b", 3005);
  // Forgets the steps of the first copy, whose 5000 files would otherwise be counted below.
  steps.clear();
  EXPECT_EQ(codeOf(exec("file.copy", copyArgs(*this, "spread", "spread-copy"))),
            message::kTreeCopyLimit);
  const auto part = partOf("C:\\Work\\spread-copy");
  // The total is found to be too high only once the extra file has been written, so the part
  // folder holds 5001 files, not 5000.
  EXPECT_EQ(filesIn(treeOf(part)), 5001u) << "every copy made stays in the part folder";
  EXPECT_TRUE(fs.exists(part + "\\b\\f003000"));
  EXPECT_FALSE(fs.exists(part + "\\b\\f003001"));
  EXPECT_EQ(std::ranges::count(steps, "tree.file-copied"), 5001);
  EXPECT_FALSE(fs.exists("C:\\Work\\spread-copy"));
}

TEST_F(FileChanges, AFolderOfMoreThanFiveThousandEntriesStopsTheCopy) {
  fs.addFile("C:\\Work\\wide\\a.txt", "a");
  fs.mkdir("C:\\Work\\wide\\z");
  // Here a single folder is over the limit.
  fs.addFiles("C:\\Work\\wide\\z", 5001);
  EXPECT_EQ(codeOf(exec("file.copy", copyArgs(*this, "wide", "wide-copy"))),
            message::kTreeCopyLimit);
  // Unlike the running total, an oversized folder is refused before any of its files is copied: z
  // is there but empty, while a.txt, which comes earlier in the order, is complete.
  EXPECT_EQ(treeOf(partOf("C:\\Work\\wide-copy")),
            (std::map<std::string, std::string>{{"/a.txt", "a"}, {"/z/", ""}}));
  EXPECT_FALSE(fs.exists("C:\\Work\\wide-copy"));
}

TEST_F(FileChanges, AFolderCopyGoesThirtyTwoFoldersDeepAndNoDeeper) {
  // The depth is counted below the copied folder: deep32 itself is not one of the 32.
  fs.addFile("C:\\Work\\deep32\\" + nativeOf(chain(32)) + "\\bottom.txt", "32");
  fs.addFile("C:\\Work\\deep33\\" + nativeOf(chain(33)) + "\\bottom.txt", "33");
  auto copied = exec("file.copy", copyArgs(*this, "deep32", "deep32-copy"));
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(copied->at("files"), 1);
  EXPECT_EQ(copied->at("tree_sha256"), treeDigest({{"/" + chain(32) + "/bottom.txt", "32"}}));
  EXPECT_EQ(fs.content("C:\\Work\\deep32-copy\\" + nativeOf(chain(32)) + "\\bottom.txt"), "32");

  EXPECT_EQ(codeOf(exec("file.copy", copyArgs(*this, "deep33", "deep33-copy"))),
            message::kTreeCopyLimit);
  EXPECT_FALSE(fs.exists("C:\\Work\\deep33-copy"));
  // The copy is refused during the walk, after the part folder was made, so that folder remains.
  EXPECT_TRUE(fs.exists(partOf("C:\\Work\\deep33-copy")));
}

TEST_F(FileChanges, AFolderChangedDuringItsCopyStopsIt) {
  const struct {
    std::string name;
    std::function<void(FileChanges&, const std::string&)> during;
    std::string code;
  } cases[] = {
      {"a file added to the top folder",
       [](FileChanges& t, const std::string& src) { t.fs.addFile(src + "\\new.txt", "n"); },
       std::string(message::kDirectoryChanged)},
      {"a file added to the folder being copied",
       [](FileChanges& t, const std::string& src) { t.fs.addFile(src + "\\a\\new.txt", "n"); },
       std::string(message::kDirectoryChanged)},
      {"the file being copied rewritten, its size kept",
       [](FileChanges& t, const std::string& src) {
         // "SECOND" and "second" are both six bytes, so comparing sizes would miss this change.
         t.fs.setContent(src + "\\a\\1.txt", "SECOND");
       },
       std::string(message::kFileChanged)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto name = "src" + std::to_string(++n);
    const auto src = "C:\\Work\\" + name;
    // An empty folder sorts first and gives nothing to read, and z.txt sorts last, which is what
    // makes a\1.txt the first file read.
    fs.mkdir(src + "\\0");
    fs.addFile(src + "\\a\\1.txt", "second");
    fs.addFile(src + "\\z.txt", "third");
    // The first read is the one of a\1.txt.
    fs.afterReads(1, [this, &c, src] { c.during(*this, src); });
    EXPECT_EQ(codeOf(exec("file.copy", copyArgs(*this, name, name + "-copy"))), c.code) << c.name;
    EXPECT_FALSE(fs.exists("C:\\Work\\" + name + "-copy")) << c.name;
    EXPECT_TRUE(fs.exists(partOf("C:\\Work\\" + name + "-copy"))) << c.name;
  }
}

// The store's own tree check gone, the copy still stops at the profile.
TEST_F(FileChanges, TheProfileIsNeverCopiedWithItsFolder) {
  fs.addFile("C:\\Work\\AppData\\before.txt", "b");
  // With this check unset the copy gets under way, so the refusal has to come from the walk
  // itself.
  store->ProtectedTree = nullptr;
  EXPECT_EQ(codeOf(exec("file.copy", copyArgs(*this, "AppData", "profile-copy"))),
            message::kProtectedTreeCopy);
  EXPECT_FALSE(fs.exists("C:\\Work\\profile-copy"));
  // The file copied before the stop stays, and no folder for the profile has been created in the
  // part folder.
  EXPECT_EQ(treeOf(partOf("C:\\Work\\profile-copy")),
            (std::map<std::string, std::string>{{"/before.txt", "b"}}));
}

// ---------------------------------------------------------- recursive search

class RecursiveSearch : public FileChanges {
 public:
  RecursiveSearch() {
    fs.addFile("C:\\Work\\s\\a.txt", "aaa");
    // The file a-b beside the folder a tells two orders apart. A depth-first walk would give s/a/b
    // before s/a-b, while sorting whole paths by bytes puts s/a-b first, as "-" is below "/".
    fs.addFile("C:\\Work\\s\\a-b", "ab");
    fs.addFile("C:\\Work\\s\\a\\b", "b");
    fs.addFile("C:\\Work\\s\\a\\deep\\note.md", "note");
    // Upper case sorts before lower case in byte order, so this name leads the results, though it
    // would follow "a" if case were ignored.
    fs.addFile("C:\\Work\\s\\B.TXT", "BB");
    fs.addFile("C:\\Work\\s\\.velkoran-trash\\hidden.txt", "hidden");
    // The junction and the symlink below are counted as visited but are neither returned nor
    // followed.
    fs.addJunction("C:\\Work\\s\\j", "C:\\Other");
    fs.addSymlink("C:\\Work\\s\\l.txt", "C:\\Work\\s\\a.txt");
    fs.addFile("C:\\Other\\behind-the-junction.txt");
  }

  Result<json::Value> search(json::Value args) {
    args["recursive"] = true;
    return exec("file.search", std::move(args));
  }

  static std::vector<std::string> pathsOf(const json::Value& page) {
    std::vector<std::string> paths;
    for (const auto& item : page.at("items")) paths.push_back(item.at("path"));
    return paths;
  }

  // In byte order: "/" sorts after "-" and ".".
  const std::vector<std::string> all = {"s/B.TXT", "s/a",      "s/a-b",           "s/a.txt",
                                        "s/a/b",   "s/a/deep", "s/a/deep/note.md"};
  // s: seven entries, the trash and the links among them; a: two; deep: one.
  static constexpr std::int64_t kVisited = 10;
};

TEST_F(RecursiveSearch, WalksTheWholeTreeAndSortsByPathBytes) {
  auto page = search({{"path", "s"}});
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(pathsOf(*page), all);
  // The last path is given even on a complete page.
  EXPECT_EQ(page->at("after"), "s/a/deep/note.md");
  EXPECT_EQ(page->at("page_complete"), true);
  EXPECT_EQ(page->at("recursive"), true);
  EXPECT_EQ(page->at("visited"), kVisited);
  EXPECT_EQ(page->at("items").at(0), (json::Value{{"name", "B.TXT"},
                                                  {"path", "s/B.TXT"},
                                                  {"directory", false},
                                                  {"size", 2},
                                                  {"version", versionOf("C:\\Work\\s\\B.TXT")}}));
  EXPECT_EQ(page->at("items").at(5), (json::Value{{"name", "deep"},
                                                  {"path", "s/a/deep"},
                                                  {"directory", true},
                                                  {"size", 0},
                                                  {"version", versionOf("C:\\Work\\s\\a\\deep")}}));

  // From the root: the profile and the root's trash stay out.
  fs.addFile(std::string(kTrash) + "\\t1", "trashed");
  auto root = search(json::Value::object());
  ASSERT_TRUE(root) << root.error().text;
  // The searched folder itself is not an item: "s" appears now because the search starts above it.
  // AppData is listed as an entry although the profile inside it is not.
  std::vector<std::string> expected = {"AppData", "s"};
  expected.insert(expected.end(), all.begin(), all.end());
  EXPECT_EQ(pathsOf(*root), expected);
}

TEST_F(RecursiveSearch, PagesFollowTheLastPath) {
  // Seven paths at two a page make pages of 2, 2, 2 and 1, and at three a page 3, 3 and 1. With a
  // limit of seven the only page is full and already complete, so no empty page follows.
  const struct {
    std::int64_t limit;
    std::vector<std::string> afters;
  } cases[] = {
      {2, {"s/a", "s/a.txt", "s/a/deep", "s/a/deep/note.md"}},
      {3, {"s/a-b", "s/a/deep", "s/a/deep/note.md"}},
      {7, {"s/a/deep/note.md"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    std::vector<std::string> afters;
    std::string after;
    for (int pages = 0;; ++pages) {
      // An "after" that failed to advance would loop forever; the longest case needs four pages,
      // so ten is ample.
      ASSERT_LT(pages, 10) << "paging does not end";
      auto page = search({{"path", "s"}, {"limit", c.limit}, {"after", after}});
      ASSERT_TRUE(page) << page.error().text;
      for (const auto& path : pathsOf(*page)) seen.push_back(path);
      after = page->at("after");
      afters.push_back(after);
      if (page->at("page_complete") == true) break;
    }
    EXPECT_EQ(seen, all) << c.limit;
    EXPECT_EQ(afters, c.afters) << c.limit;
  }
  // The path given is itself left out, and the search goes on with the next one in byte order.
  auto fromHalfway = search({{"path", "s"}, {"after", "s/a-b"}});
  ASSERT_TRUE(fromHalfway);
  EXPECT_EQ(pathsOf(*fromHalfway),
            (std::vector<std::string>{"s/a.txt", "s/a/b", "s/a/deep", "s/a/deep/note.md"}));
}

TEST_F(RecursiveSearch, TheQueryFiltersNamesButEveryFolderIsWalked) {
  // The query is compared with an entry's own name, ignoring case. "Deep" finds the folder but not
  // the note inside it, and "NOTE" is found although neither folder above it matches. "hidden"
  // lies in the trash and "behind" beyond the junction, so both find nothing.
  const struct {
    std::string query;
    std::vector<std::string> paths;
  } cases[] = {
      {"b", {"s/B.TXT", "s/a-b", "s/a/b"}},
      {"NOTE", {"s/a/deep/note.md"}},
      {"Deep", {"s/a/deep"}},
      {"txt", {"s/B.TXT", "s/a.txt"}},
      {"hidden", {}},
      {"behind", {}},
  };
  for (const auto& c : cases) {
    auto page = search({{"path", "s"}, {"query", c.query}});
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(pathsOf(*page), c.paths) << c.query;
    // The same count for each query shows that filtering does not cut the walk short.
    EXPECT_EQ(page->at("visited"), kVisited) << c.query;
  }
}

TEST_F(RecursiveSearch, PageSizeIsThirtyByDefaultAndTheTextBudgetHolds) {
  fs.mkdir("C:\\Work\\m");
  // More files than the largest limit allowed, so each accepted case leaves its page incomplete.
  fs.addFiles("C:\\Work\\m", 250);
  const struct {
    // Null stands for a request without a limit, which must act like 0 and give 30 items.
    json::Value limit;
    std::string code;
    std::size_t items;  // 0: as many as the byte budget takes
  } cases[] = {
      {nullptr, "ok", 30},
      {0, "ok", 30},
      {1, "ok", 1},
      {37, "ok", 37},
      {200, "ok", 0},
      {201, std::string(message::kInvalidLimit), 0},
      {-1, std::string(message::kInvalidLimit), 0},
  };
  for (const auto& c : cases) {
    json::Value args = {{"path", "m"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto page = search(args);
    ASSERT_EQ(codeOf(page), c.code) << c.limit;
    if (!page) continue;
    EXPECT_EQ(page->at("page_complete"), false) << c.limit;
    const auto& items = page->at("items");
    if (c.items != 0) {
      EXPECT_EQ(items.size(), c.items) << c.limit;
      continue;
    }
    // Reached for the limit of 200, where the byte budget ends the page. Fewer than 200 items
    // shows that the limit did not, and the sum must stay within the budget.
    std::size_t sent = 0;
    for (const auto& item : items) sent += compactSize(item);
    ASSERT_LT(items.size(), 200u);
    EXPECT_LE(sent, kMaxPageBytes);
    // The next item in order would not have fitted.
    auto rest = search({{"path", "m"}, {"after", page->at("after")}, {"limit", 1}});
    ASSERT_TRUE(rest);
    EXPECT_GT(sent + compactSize(rest->at("items").at(0)), kMaxPageBytes);
    EXPECT_GT(rest->at("items").at(0).at("path").get<std::string>(),
              page->at("after").get<std::string>());
  }
}

TEST_F(RecursiveSearch, FiftyThousandEntriesInAllAreSearchedOneMoreIsNot) {
  // big: x and y; x: one file; y: 49997 files. No folder alone holds 50,001.
  fs.addFile("C:\\Work\\big\\x\\only");
  fs.mkdir("C:\\Work\\big\\y");
  // x and y, one file in x and 49997 here make exactly 50000 entries. Numbering starts at 0, so
  // the last file is g049996.
  fs.addFiles("C:\\Work\\big\\y", 49997, "g");
  auto page = search({{"path", "big"}, {"query", "g049996"}});
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(pathsOf(*page), std::vector<std::string>{"big/y/g049996"});
  EXPECT_EQ(page->at("visited"), 50000);

  // Entry 50001, put in the small folder so that the total is exceeded and not the size of one
  // folder.
  fs.addFile("C:\\Work\\big\\x\\one-more");
  // A query or an "after" narrows what is returned, not what is walked, so all three requests must
  // be refused alike.
  for (const json::Value& narrow :
       {json::Value{{"path", "big"}}, json::Value{{"path", "big"}, {"query", "one-more"}},
        json::Value{{"path", "big"}, {"after", "big/y/g049996"}}})
    EXPECT_EQ(codeOf(search(narrow)), message::kNarrowerScope) << narrow;
}

TEST_F(RecursiveSearch, ThirtyTwoFoldersDeepAreSearchedThirtyThreeAreNot) {
  // As with the copy, the folder searched is not counted in the depth.
  fs.addFile("C:\\Work\\deep32\\" + nativeOf(chain(32)) + "\\bottom.txt");
  fs.addFile("C:\\Work\\deep33\\" + nativeOf(chain(33)) + "\\bottom.txt");
  auto page = search({{"path", "deep32"}, {"query", "bottom"}});
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(pathsOf(*page), std::vector<std::string>{"deep32/" + chain(32) + "/bottom.txt"});
  // Going one folder too deep fails the whole search; it does not return a page that silently
  // lacks the deeper entries.
  EXPECT_EQ(codeOf(search({{"path", "deep33"}, {"query", "bottom"}})), message::kSearchDepthLimit);
}

}  // namespace
}  // namespace velkoran::files::test
