// Listings and tree walks kept between pages: a page served from what was
// kept says exactly what a fresh read would, however the folder changed in
// between, and nothing kept crosses to another session or root.
#include "win7-client/files/listing_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "win7-client/files/changes_fixture_test.hpp"

namespace velkoran::files::test {
namespace {

// Runs each command on a store that keeps listings and, through page, on one that does not. The
// two must agree, and the counter tells whether the keeping store read the folder again.
class KeptListings : public FileChanges {
 public:
  KeptListings() { countLists(); }

  // Wraps the store's List, which a fresh store replaces.
  void countLists() {
    // The capture takes the old List before the assignment replaces it, so the wrapper calls the
    // original and not itself.
    store->List = [this, list = store->List](std::string_view directory, std::size_t limit) {
      ++lists;
      return list(directory, limit);
    };
  }

  // The same command on a store that keeps nothing, as every page was before.
  Result<json::Value> fresh(std::string_view action, json::Value args) {
    // This store is given the same guard, roots and permissions but no listings, so its answer
    // comes from the volume as it is now.
    FileStore plain;
    wireNativeGuard(plain, guard);
    plain.Roots = roots;
    plain.Allowed = store->Allowed;
    return run(plain, action, argsOf(std::move(args)), kCommandId);
  }

  // The page from the keeping store, checked against a fresh read.
  json::Value page(std::string_view action, const json::Value& args) {
    // The kept answer is taken first. If either side fails, only the codes are compared and the
    // caller gets a null value.
    auto kept = exec(action, args);
    auto expected = fresh(action, args);
    EXPECT_EQ(codeOf(kept), codeOf(expected)) << action << " " << args;
    if (!kept || !expected) return json::Value();
    EXPECT_EQ(*kept, *expected) << action << " " << args;
    return *kept;
  }

  // Counts reads by the keeping store only, since the plain store has a List of its own. Tests set
  // it to zero just before the pages they measure.
  int lists = 0;
};

// "f000000" to "f000119" in C:\Work\<folder>.
void fill(FakeVolume& fs, const std::string& folder) {
  fs.mkdir("C:\\Work\\" + folder);
  fs.addFiles("C:\\Work\\" + folder, 120);
}

TEST_F(KeptListings, APageAfterAChangeIsWhatAFreshListingGives) {
  // The first page ends at "f000009", so the changes fall before, after and across that cursor.
  // "f000003-new" belongs to a page already given, while "f000011-new" must appear on the next
  // one.
  const struct {
    std::string what;
    std::function<void(FakeVolume&, const std::string& dir)> change;
  } cases[] = {
      {"nothing", [](FakeVolume&, const std::string&) {}},
      {"added before the cursor",
       [](FakeVolume& fs, const std::string& dir) { fs.addFile(dir + "\\f000003-new", "new"); }},
      {"added after it",
       [](FakeVolume& fs, const std::string& dir) { fs.addFile(dir + "\\f000011-new", "new"); }},
      {"deleted after it",
       [](FakeVolume& fs, const std::string& dir) {
         ASSERT_TRUE(fs.removeByOtherProgram(dir + "\\f000012"));
       }},
      {"renamed across it",
       [](FakeVolume& fs, const std::string& dir) {
         ASSERT_TRUE(fs.renameByOtherProgram(dir + "\\f000013", dir + "\\a-renamed"));
       }},
      {"a file written",
       [](FakeVolume& fs, const std::string& dir) {
         fs.setContent(dir + "\\f000014", "longer now");
       }},
      {"a file made read-only",
       [](FakeVolume& fs, const std::string& dir) { fs.setReadOnly(dir + "\\f000015", true); }},
      // The folder's own watch is not told when the folder itself moves away.
      {"another folder put in its place",
       [](FakeVolume& fs, const std::string& dir) {
         // The old folder moves away and a new one takes its path. The path in the key stays
         // equal, so the folder's own identity has to give the change away.
         ASSERT_TRUE(fs.renameByOtherProgram(dir, dir + "-old"));
         fs.addFile(dir + "-other\\f000011-other", "other");
         ASSERT_TRUE(fs.renameByOtherProgram(dir + "-other", dir));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so no change carries over into the next case.
    const std::string folder = "case" + std::to_string(n++);
    fill(fs, folder);
    const auto first = page("file.list", {{"path", folder}, {"limit", 10}});
    ASSERT_EQ(first.at("after"), "f000009");
    c.change(fs, "C:\\Work\\" + folder);
    // The first page had to read the folder, so counting starts after it.
    lists = 0;
    page("file.list", {{"path", folder}, {"limit", 10}, {"after", "f000009"}});
    // Going back to the first page and filtering by a query use the same key as the page before,
    // so one kept listing can answer all three.
    page("file.list", {{"path", folder}, {"limit", 10}});
    page("file.list", {{"path", folder}, {"query", "NEW"}});
    // Only the unchanged folder has its reads counted. In the other cases the content of the pages
    // is what matters.
    if (c.what == "nothing") {
      EXPECT_EQ(lists, 0) << "the kept listing served every page";
    }
  }
}

// A chain of 32 folders with two files at every level: "d/.../d/x<level>"
// and "d/.../d/y<level>".
void deepTree(FakeVolume& fs) {
  // The depth makes 32 folders and 64 files. Since "d" sorts before "x" and "y", path order runs
  // down to the bottom first and then back up through the files.
  std::string dir = "C:\\Work\\deep";
  for (int level = 1; level <= 32; ++level) {
    dir += "\\d";
    fs.addFile(dir + "\\x" + std::to_string(level), "x");
    fs.addFile(dir + "\\y" + std::to_string(level), "y");
  }
}

TEST_F(KeptListings, ASearchPagesThroughAChangingTreeAsAFreshWalkWould) {
  deepTree(fs);
  const std::string d5 = "C:\\Work\\deep\\d\\d\\d\\d\\d";
  std::string d32 = "C:\\Work\\deep";
  for (int level = 1; level <= 32; ++level) d32 += "\\d";
  // Applied after the page of the same number: past the cursor down to the
  // 32nd level, then past it and before it higher up.
  const std::vector<std::function<void()>> changes = {
      [&] {
        // The bottom files sort after all the folders on the way down, so these changes lie ahead
        // of the cursor and later pages must show them.
        fs.addFile(d32 + "\\z-at-the-bottom", "z");
        ASSERT_TRUE(fs.removeByOtherProgram(d32 + "\\y32"));
        ASSERT_TRUE(fs.renameByOtherProgram(d32 + "\\x32", d32 + "\\w32"));
      },
      [&] {
        fs.setContent(d5 + "\\y5", "grown");
        // "a" sorts before "d", so this path lies before everything deeper than the fifth level.
        // The cursor is past it by then, and no later page may show it.
        fs.addFile(d5 + "\\a-new-early", "new");
      },
  };
  json::Value args = {{"path", "deep"}, {"recursive", true}, {"limit", 20}};
  std::vector<std::string> seen;
  for (std::size_t n = 0;; ++n) {
    // Bounds the loop, so a cursor that stops moving fails the test instead of hanging it.
    ASSERT_LT(n, 40u) << "paging does not end";
    const auto next = page("file.search", args);
    ASSERT_TRUE(next.contains("items"));
    for (const auto& item : next.at("items")) seen.push_back(item.at("path"));
    if (next.at("page_complete") == true) break;
    args["after"] = next.at("after");
    // Changes come between pages and only after the first two. The rest of the walk runs over a
    // tree that stays still.
    if (n < changes.size()) changes[n]();
  }
  std::string bottom = "deep";
  for (int level = 1; level <= 32; ++level) bottom += "/d";
  const std::string fifth = "deep/d/d/d/d/d/";
  for (const auto& [path, shown] : {std::pair{bottom + "/z-at-the-bottom", true},
                                    {bottom + "/w32", true},
                                    {bottom + "/y32", false},
                                    {bottom + "/x32", false},
                                    {fifth + "y5", true},
                                    {fifth + "a-new-early", false}})
    EXPECT_EQ(std::ranges::count(seen, path), shown ? 1 : 0) << path;
  // Looks for a neighbour that is not greater than the one before it, which catches duplicates and
  // wrong order at once. Finding none means that the paths rise strictly.
  EXPECT_TRUE(std::ranges::adjacent_find(seen, std::ranges::greater_equal()) == seen.end())
      << "each path once, in order";
}

TEST_F(KeptListings, NothingKeptIsServedToAnotherSessionOrRootOrAfterAChange) {
  fill(fs, "big");
  // The last field says whether the second page should be served without reading any folder.
  const struct {
    std::string what;
    std::function<void(KeptListings&)> between;
    bool kept;
  } cases[] = {
      {"the same session", [](KeptListings&) {}, true},
      {"another session", [](KeptListings& t) { t.store->ListingScope = "C:\\Profile|dev-other"; },
       false},
      {"signed out", [](KeptListings& t) { t.listings.clear(); }, false},
      {"the root granted again",
       [](KeptListings& t) {
         auto again = chooseRoot(t.guard, "C:\\Work", {});
         ASSERT_TRUE(again);
         t.store->Roots = *again;
         // The root covers the same path, but the key holds its id, so the earlier listing no
         // longer matches.
         t.store->Roots[0].ID = rootID("another grant");  // the same folder, another id
         t.work = t.store->Roots[0];
       },
       false},
      // Anywhere: the system may tell the watch later than the command ends.
      {"a change made by a command",
       [](KeptListings& t) {
         // Static because the case runs once for each action, and the second run needs a name that
         // is not taken: "made-1", then "made-2".
         static int made = 0;
         // The folder is made under the other root, so the watch on "big" has nothing to tell.
         // Dropping the listing must come from the command itself.
         ASSERT_EQ(codeOf(t.exec("file.mkdir", {{"resource", t.other.ID},
                                                {"path", "made-" + std::to_string(++made)}})),
                   "ok");
       },
       false},
  };
  for (const char* action : {"file.list", "file.search"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(action) + ", " + c.what);
      // The cases change scope, roots and listings, so each starts with a new store. Counting is
      // wrapped again because the new store brings its own List.
      freshStore();
      countLists();
      work = roots.at(0);
      const json::Value args = {{"path", "big"}, {"recursive", true}, {"limit", 5}};
      const auto first = exec(action, args);
      ASSERT_TRUE(first) << first.error().text;
      c.between(*this);
      lists = 0;
      auto next = exec(action, merged(args, {{"after", first->at("after")}}));
      ASSERT_TRUE(next) << next.error().text;
      // Compares two truths: no folder read exactly when the case expects the listing to be kept.
      EXPECT_EQ(lists == 0, c.kept) << lists << " folders read";
    }
  }
}

TEST_F(KeptListings, WithoutAWatchNothingIsKept) {
  fill(fs, "big");
  // Makes the watch for the first page fail. The page must still be right, only nothing may be
  // kept from it.
  fs.failNextWatch = "The request is not supported.";
  const auto first = page("file.list", {{"path", "big"}, {"limit", 10}});
  EXPECT_EQ(fs.openWatches(), 0u);
  lists = 0;
  page("file.list", {{"path", "big"}, {"limit", 10}, {"after", first.at("after")}});
  // One read for the second page shows that it went to the folder instead of a listing without a
  // watch.
  EXPECT_EQ(lists, 1);
}

TEST_F(KeptListings, WhatNobodyPagesThroughIsLetGoWithItsWatch) {
  fill(fs, "big");
  ASSERT_TRUE(exec("file.list", {{"path", "big"}, {"limit", 10}}));
  ASSERT_TRUE(exec("file.search", {{"path", "big"}, {"recursive", true}, {"limit", 10}}));
  // The listing and the search use separate slots, so the second command does not push out the
  // first and two watches are open.
  EXPECT_EQ(fs.openWatches(), 2u);
  // Both were used after this moment an hour ago, so neither is old enough to drop.
  listings.dropUnusedSince(ListingCache::Clock::now() - std::chrono::hours(1));
  EXPECT_EQ(fs.openWatches(), 2u) << "used just now";
  EXPECT_FALSE(listings.empty());
  // A moment just ahead makes both count as unused, and dropping a slot must also end its watch.
  listings.dropUnusedSince(ListingCache::Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(fs.openWatches(), 0u);
  EXPECT_TRUE(listings.empty());
}

}  // namespace
}  // namespace velkoran::files::test
