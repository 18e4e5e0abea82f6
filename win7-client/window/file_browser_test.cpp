#include "win7-client/window/file_browser.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkoran::window {
namespace {

// A folder of three pages: each listing answers the page that its "after" asks for.
class ThreePages : public ::testing::Test {
 protected:
  // Keyed by the "after" value of the request: the empty key is the first page, and each page
  // names the key of the one that follows.
  const std::map<std::string, json::Value> pages_ = {
      {"", page({"a1", "a2"}, "c1", false)},
      {"c1", page({"b1", "b2"}, "c2", false)},
      {"c2", page({"z9"}, "", true)},
  };

  // Builds an answer with the three fields acceptListing reads; "path" is there as in a real item
  // but no paging test looks at it.
  static json::Value page(std::vector<std::string> names, std::string after, bool complete) {
    json::Value items = json::Value::array();
    for (const auto& n : names) items.push_back({{"name", n}, {"path", "docs/" + n}});
    return {{"items", items}, {"after", after}, {"page_complete", complete}};
  }

  // Runs the call as the engine would and takes its page; answers the lines.
  std::vector<std::string> list(const std::optional<FileCall>& call) {
    EXPECT_TRUE(call.has_value());
    // EXPECT_TRUE does not stop the test, so a missing call must return here before it is
    // dereferenced.
    if (!call) return {};
    EXPECT_EQ(call->action, "file.list");
    EXPECT_EQ(call->args.Limit, kBrowserPageSize);
    // The root and path come back from the call itself, as they do in a "file-result" event; at()
    // throws if the browser asks for an unknown cursor.
    return browser_.acceptListing(call->args.Resource, call->args.Path,
                                  pages_.at(call->args.After));
  }

  std::vector<std::string> forward() { return list(browser_.page(true, "r1", "docs")); }
  std::vector<std::string> back() { return list(browser_.page(false, "r1", "docs")); }

  FileBrowser browser_;
};

const std::vector<std::string> kPage1 = {"a1", "a2"}, kPage2 = {"b1", "b2"}, kPage3 = {"z9"};

// Walks the back stack both ways: it holds "" on page 2, "" and "c1" on page 3, and is empty again
// on page 1.
TEST_F(ThreePages, ForwardForwardBackBackShowsPagesTwoThreeTwoOne) {
  EXPECT_EQ(list(browser_.firstPage("r1", "docs")), kPage1);
  EXPECT_FALSE(browser_.page(false, "r1", "docs")) << "back on page 1";
  EXPECT_EQ(forward(), kPage2);
  EXPECT_EQ(forward(), kPage3);
  EXPECT_FALSE(browser_.page(true, "r1", "docs")) << "forward on the complete page";
  EXPECT_EQ(back(), kPage2);
  EXPECT_EQ(back(), kPage1);
  EXPECT_FALSE(browser_.page(false, "r1", "docs"));
  // nextCursor_ was replaced by page 1's own "c1" on the way back, so forward does not skip to
  // page 3.
  EXPECT_EQ(forward(), kPage2) << "the way forward again";
}

// The last listing taken is page 2 of "docs" in "r1". A change of either root or path must drop
// that position.
TEST_F(ThreePages, AnotherPathOrRootStartsFromItsFirstPage) {
  list(browser_.firstPage("r1", "docs"));
  forward();
  for (const auto& [root, path] : {std::pair{"r1", "docs/b1"}, std::pair{"r2", "docs"}}) {
    // Both directions give the first page, since neither has a meaning in a folder that is not on
    // display yet.
    for (const bool forwards : {true, false}) {
      const auto call = browser_.page(forwards, root, path);
      ASSERT_TRUE(call) << root << " " << path;
      EXPECT_EQ(call->args.After, "");
      EXPECT_EQ(call->args.Path, path);
      EXPECT_EQ(call->args.Resource, root);
    }
  }
  // Listed there, the pages before are forgotten.
  browser_.acceptListing("r1", "docs/b1", pages_.at(""));
  // The loop's last call left an empty position pending; taking this listing makes it the shown
  // one, with no page before it.
  EXPECT_FALSE(browser_.page(false, "r1", "docs/b1"));
}

// Four refused calls must leave no pending position, and the step back afterwards must still start
// from page 2.
TEST_F(ThreePages, NothingStartsWhileBusyAndTheStateStays) {
  list(browser_.firstPage("r1", "docs"));
  forward();
  browser_.busy = true;
  EXPECT_FALSE(browser_.page(true, "r1", "docs"));
  EXPECT_FALSE(browser_.page(false, "r1", "docs"));
  EXPECT_FALSE(browser_.page(true, "r1", "elsewhere"));
  EXPECT_FALSE(browser_.firstPage("r1", "docs"));
  browser_.busy = false;
  EXPECT_EQ(back(), kPage1);
}

// After the failure the same step asks for "c2" again, which shows that shown_ and nextCursor_ did
// not move.
TEST_F(ThreePages, AFailedListingLeavesThePageOnDisplay) {
  list(browser_.firstPage("r1", "docs"));
  forward();
  const auto failing = browser_.page(true, "r1", "docs");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->args.After, "c2");
  browser_.listingFailed();
  const auto again = browser_.page(true, "r1", "docs");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->args.After, "c2");
  browser_.listingFailed();
  // Had the failed steps counted, the top of the stack would be "c1" and this would list page 2
  // again.
  EXPECT_EQ(back(), kPage1) << "page 2 is still the one on display";
}

// The third item's "directory" is the string "true", which does not count as a folder; the fourth
// is no object and gets neither a line nor an index.
TEST(FileBrowser, ListingLinesAndItems) {
  FileBrowser browser;
  const json::Value result = {{"items",
                               {{{"name", "Отчёты"}, {"path", "Отчёты"}, {"directory", true}},
                                {{"name", "a.txt"}, {"path", "a.txt"}, {"directory", false}},
                                {{"name", "odd"}, {"directory", "true"}},
                                "not an item"}},
                              {"page_complete", true}};
  EXPECT_EQ(browser.acceptListing("r", "", result),
            (std::vector<std::string>{"[Каталог] Отчёты", "a.txt", "odd"}));
  ASSERT_NE(browser.item(0), nullptr);
  EXPECT_EQ((*browser.item(0))["path"], "Отчёты");
  // Four entries came in but three were kept, so index 3 is already past the end.
  EXPECT_EQ(browser.item(3), nullptr);
  EXPECT_EQ(browser.item(-1), nullptr) << "LB_ERR: nothing selected";
  EXPECT_FALSE(browser.page(true, "r", "")) << "a complete page has no next";

  // An answer without a cursor or a list shows an empty last page.
  EXPECT_TRUE(browser.acceptListing("r", "", json::Value::array()).empty());
  // The items of the listing before must go as well, or an index could reach a row that is no
  // longer in the list box.
  EXPECT_TRUE(browser.items.empty());
  EXPECT_FALSE(browser.page(true, "r", ""));
}

TEST(TargetName, JoinsTheFolderOnDisplayAndTheNameBox) {
  struct Case {
    const char* folder;
    const char* name;
    const char* target;
  };
  // The cases cover empty sides, doubled and trailing slashes, "." and ".." parts, a leading slash
  // that does not restart at the root, and non-ASCII names, which pass through byte for byte.
  const Case cases[] = {
      {"", "", ""},
      {"docs", "", "docs"},
      {"", "new", "new"},
      {"docs", "new", "docs/new"},
      {"docs", "sub/new.txt", "docs/sub/new.txt"},
      {"docs//old/", "./x", "docs/old/x"},
      {"docs/old", "../x", "docs/x"},
      {"docs", "../..", ".."},
      {"", "../x", "../x"},
      {"docs", "/x", "docs/x"},
      {"папка", "новая", "папка/новая"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(targetName(c.folder, c.name), c.target) << c.folder << " + " << c.name;
}

// kMakeFolder needs no selection; the move, copy and trash items take path and version from the
// item and the destination from the folder and name.
TEST(MenuCall, BuildsTheCommandOfEachItem) {
  const json::Value item = {{"name", "a.txt"}, {"path", "docs/a.txt"}, {"version", "5-1f-81a4"}};
  using I = FileMenuItem;

  const auto made = menuCall(I::kMakeFolder, nullptr, "r1", "docs", "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->action, "file.mkdir");
  EXPECT_EQ(made->args.Path, "docs") << "an empty name asks for the folder on display";
  EXPECT_EQ(made->args.Resource, "r1");
  EXPECT_EQ(menuCall(I::kMakeFolder, nullptr, "r1", "", "")->args.Path, "") << "the root";

  struct Case {
    I item;
    const char* action;
  };
  for (const Case c : {Case{I::kMove, "file.move"}, Case{I::kCopy, "file.copy"},
                       Case{I::kTrash, "file.trash"}}) {
    // The name box holds a path here, so the target is "docs" joined with "archive/b.txt".
    const auto call = menuCall(c.item, &item, "r1", "docs", "archive/b.txt");
    ASSERT_TRUE(call) << c.action;
    EXPECT_EQ(call->action, c.action);
    EXPECT_EQ(call->args.Resource, "r1");
    EXPECT_EQ(call->args.Path, "docs/a.txt");
    EXPECT_EQ(call->args.Expected, "5-1f-81a4");
    EXPECT_EQ(call->args.DestinationResource, "r1");
    EXPECT_EQ(call->args.Destination, "docs/archive/b.txt") << "into that subfolder";
    EXPECT_FALSE(menuCall(c.item, nullptr, "r1", "docs", "x")) << "nothing selected";
    EXPECT_TRUE(needsSelection(c.item));
  }
  // These get no command even with an item selected; localFileAction deals with them before it
  // asks menuCall.
  for (const I none : {I::kOpenFolder, I::kRestore, I::kCloseAccess})
    EXPECT_FALSE(menuCall(none, &item, "r1", "docs", "x"));
  EXPECT_TRUE(needsSelection(I::kOpenFolder));
  EXPECT_FALSE(needsSelection(I::kMakeFolder));
  EXPECT_FALSE(needsSelection(I::kRestore));
}

TEST(TrashTexts, CountsTakeTheirNounFormAndSizesTheirUnit) {
  const struct {
    std::int64_t entries, size;
    const char* contents;
  } cases[] = {
      {1, 0, "1 объект, 0 байт"},
      {2, 1, "2 объекта, 1 байт"},
      {4, 3, "4 объекта, 3 байта"},
      {5, 1023, "5 объектов, 1023 байта"},
      {11, 1024, "11 объектов, 1 КБ"},
      {12, 1536, "12 объектов, 1,5 КБ"},
      {14, 1024 * 1024 - 1, "14 объектов, 1023,9 КБ"},
      {21, 1024 * 1024, "21 объект, 1 МБ"},
      {22, 5LL * 1024 * 1024 * 1024 + 512LL * 1024 * 1024, "22 объекта, 5,5 ГБ"},
      {111, 20, "111 объектов, 20 байт"},
      {301, 1025, "301 объект, 1 КБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(trashContents(c.entries, c.size), c.contents);
  EXPECT_EQ(trashLine(0, 0), "Корзина пуста");
  EXPECT_EQ(trashLine(2, 1536), "Корзина: 2 объекта, 1,5 КБ");
  EXPECT_EQ(emptyTrashQuestion("Work", 3, 10),
            "Очистить корзину каталога «Work»? 3 объекта, 10 байт будут удалены навсегда.");
}

TEST(FileErrorText, KnownCodesAreExplainedOthersShownAsTheyAre) {
  EXPECT_EQ(fileErrorText("destination_exists"), "Такое имя уже занято. Файл не перезаписан.");
  EXPECT_EQ(fileErrorText("native_file_selfcheck_not_ready"),
            "Нативная проверка файлов ещё не завершилась. Её результат доступен в диагностике.");
  EXPECT_EQ(fileErrorText("file_root_read_only"), "Каталог открыт только для чтения");
  EXPECT_EQ(fileErrorText("root_mutation_denied"), "root_mutation_denied");
  EXPECT_EQ(fileErrorText(""), "");
}

}  // namespace
}  // namespace velkoran::window
