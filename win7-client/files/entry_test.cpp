/*
 * Drives the file commands through run() on a fake volume and checks their answers, their refusal
 * codes and the order in which the checks come. The fixture builds a disk, wires a guard and a
 * listing cache to it and grants two folders; exec() then sends a command as JSON text and checks
 * that no handle stays open. Tests change the disk behind the store's back, or hook the fake's
 * opens and reads, to play another program. Expected versions are taken from the volume itself, so
 * they must be read again after each change to a file.
 */
#include "win7-client/files/entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "security/core/protocol.hpp"
#include "win7-client/files/fake_volume_test.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace {

// The SHA-256 of zero bytes, which a read at the very end of a file must report for its empty
// chunk.
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Folds success and refusal into one string, so a table of cases can hold either outcome in a
// single column. The error's text is what gets compared, not its kind.
std::string codeOf(const Result<json::Value>& result) {
  return result ? "ok" : result.error().text;
}

// Keeps the order of the page, so comparing the result checks sorting as well as content. at()
// throws on a missing key, which fails the test instead of passing over it.
std::vector<std::string> namesOf(const json::Value& page) {
  std::vector<std::string> names;
  for (const auto& item : page.at("items")) names.push_back(item.at("name"));
  return names;
}

// A granted folder C:\Work on a disk that also holds the client's profile
// (inside the granted folder, to show it stays hidden) and program directory;
// a store wired as the program wires it, with both permissions on.
class Commands : public ::testing::Test {
 protected:
  static constexpr const char* kProfile = "C:\\Work\\AppData\\Velkoran";
  static constexpr const char* kProgram = "C:\\Program Files\\Velkoran";

  // The disk comes first, because choosing a root looks at the folder on it. The second chooseRoot
  // is given the list the first returned, so Work is at index 0 and Other at 1. Should choosing
  // fail, Roots stays empty and at(0) throws.
  Commands() {
    fs.addFile(std::string(kProfile) + "\\keys.dpapi", "sealed");
    fs.addFile(std::string(kProgram) + "\\velkoran.exe", "MZ");
    fs.mkdir("C:\\Other");
    wireNativeGuard(store, guard);
    store.Listings = &listings;
    // Looks the category up in the set at the time of each command, so a test can change `allowed`
    // between two commands without wiring the store again.
    store.Allowed = [this](std::string_view category) {
      return allowed.contains(std::string(category));
    };
    auto chosen = chooseRoot(guard, "C:\\Work", {});
    if (chosen) chosen = chooseRoot(guard, "C:\\Other", *chosen);
    EXPECT_TRUE(chosen) << chosen.error().text;
    if (chosen) store.Roots = *chosen;
    work = store.Roots.at(0);
    other = store.Roots.at(1);
  }

  // Covers what exec() does not see: handles left by a test's own direct calls, and double closes
  // over the whole test.
  void TearDown() override {
    EXPECT_EQ(fs.openHandles(), 0u) << "a handle was left open";
    EXPECT_EQ(fs.badCloses, 0) << "a handle was closed twice";
  }

  // Arguments naming the Work root unless they name a resource themselves.
  std::string argsOf(json::Value args = json::Value::object()) const {
    // Without a path as well, the command is about the root folder itself.
    if (!args.contains("resource")) args["resource"] = work.ID;
    return args.dump();
  }

  // Takes the text as it is, for malformed or exactly sized arguments. Callers wrap literals in
  // std::string, since a bare literal would convert to json::Value just as well. The handles are
  // counted while the result is still alive, so a result that held one would be caught.
  Result<json::Value> exec(std::string_view action, const std::string& arguments) {
    auto result = run(store, action, arguments, "local-0123456789abcdef");
    EXPECT_EQ(fs.openHandles(), 0u) << action << " left a handle open; " << codeOf(result);
    return result;
  }
  Result<json::Value> exec(std::string_view action, json::Value args = json::Value::object()) {
    return exec(action, argsOf(std::move(args)));
  }

  // Asks the fake volume directly, not a command, so the expected version does not depend on the
  // code under test. value() throws if nothing is at the path.
  std::string versionOf(std::string_view path) { return fileVersion(fs.entryStatus(path).value()); }

  // The order of these members matters: the cache and the guard are built on the volume, and the
  // store is wired to both. Destruction runs backwards, so the store goes before what it uses.
  FakeVolume fs;
  ListingCache listings{fs};
  NativeGuard guard{fs, {kProfile, kProgram}};
  FileStore store;
  std::set<std::string> allowed{"files_read", "files_write"};
  FileRoot work;
  FileRoot other;
};

// Zero, false and the empty string are left out, but -1 is written because only zero counts as
// empty for a number. Keys follow the order of FileArgs::fields(), not the alphabet: resource
// stands before limit.
TEST(FileArgs, WrittenWithoutEmptyValues) {
  FileArgs args;
  EXPECT_EQ(json::canonical(args).value(), "{}");
  args.Resource = "r";
  args.Limit = 5;
  args.Offset = -1;
  args.Recursive = true;
  EXPECT_EQ(json::canonical(args).value(),
            R"({"resource":"r","limit":5,"offset":-1,"recursive":true})");
}

// All thirteen keys are sent at once to a command that needs only a few of them, so a key missing
// from fields() would make the strict parse refuse the text.
TEST_F(Commands, EveryKeyIsReadAndNothingElse) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  const json::Value every = {{"resource", work.ID},
                             {"path", "a.txt"},
                             {"destination_resource", other.ID},
                             {"destination", "b.txt"},
                             {"expected_version", versionOf("C:\\Work\\a.txt")},
                             {"limit", 200},
                             {"after", "a"},
                             {"query", "a"},
                             {"offset", 3},
                             {"data", "YWJj"},
                             {"sha256", std::string(kEmptyDigest)},
                             {"trash_id", "t1"},
                             {"recursive", true}};
  auto read = exec("file.read", every);
  ASSERT_TRUE(read) << read.error().text;
  // The file holds three bytes, so offset 3 is its end: the chunk is empty and next stays at 3.
  EXPECT_EQ(read->at("offset"), 3);
  EXPECT_EQ(read->at("next"), 3);

  const std::string valid = argsOf({{"path", "a.txt"}});
  // Each text has one thing wrong and must stop at the parse, before any permission or path is
  // looked at. The number beyond 64 bits is just one more than the largest signed value,
  // 9223372036854775807.
  const struct {
    std::string name;
    std::string text;
  } refused[] = {
      {"capital letter", R"({"Resource":")" + work.ID + R"(","path":"a.txt"})"},
      {"unknown key", R"({"resource":")" + work.ID + R"(","path":"a.txt","colour":"red"})"},
      {"repeated key", R"({"resource":")" + work.ID + R"(","path":"a.txt","path":"a.txt"})"},
      {"trailing data", valid + " {}"},
      {"not an object", "[]"},
      {"empty text", ""},
      {"string where a number belongs", R"({"limit":"5"})"},
      {"fraction", R"({"limit":1.5})"},
      {"beyond 64 bits", R"({"offset":9223372036854775808})"},
      {"number where a boolean belongs", R"({"recursive":1})"},
      {"null string", R"({"resource":null})"},
      // Else it would pass the decode and be refused later, by the category.
      {"over the decoder's size limit", R"({"path":")" + std::string(262144, 'p') + R"("})"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(codeOf(exec("file.stat", c.text)), message::kInvalidArguments) << c.name;
  // The unchanged text passes, so the "trailing data" case was refused for its tail alone.
  EXPECT_EQ(codeOf(exec("file.stat", valid)), "ok");
}

TEST_F(Commands, LongQueryCursorOrDestinationIsRefusedBeforeThePermission) {
  fs.mkdir("C:\\Work\\dir");
  // The limits are inclusive: 200 and 1024 bytes pass, one more does not. The two rows with an
  // unknown action show the order of the checks, since the same action gives the size error at 201
  // bytes and the permission error at 200. A stat accepts a destination it makes no use of.
  const struct {
    std::string action;
    const char* key;
    std::size_t bytes;
    std::string code;
  } cases[] = {
      {"file.list", "query", 200, "ok"},
      {"file.list", "query", 201, std::string(message::kQueryTooLarge)},
      {"file.list", "after", 1024, "ok"},
      {"file.list", "after", 1025, std::string(message::kQueryTooLarge)},
      {"file.stat", "destination", 1024, "ok"},
      {"file.stat", "destination", 1025, std::string(message::kQueryTooLarge)},
      {"file.unknown", "query", 201, std::string(message::kQueryTooLarge)},
      {"file.unknown", "query", 200, std::string(message::kPermissionDenied)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codeOf(exec(c.action, {{c.key, std::string(c.bytes, 'x')}})), c.code)
        << c.action << " " << c.key << " " << c.bytes;
}

TEST_F(Commands, PermissionComesFromTheDesktopCategory) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  const auto version = versionOf("C:\\Work\\a.txt");
  // Valid JSON of exactly n bytes: a path padded with letters.
  auto sized = [&](std::size_t n) {
    std::string text = argsOf({{"path", ""}});
    // The searched text is 8 bytes long, so the letters go in right after the opening quote of the
    // empty path. One letter adds one byte to the JSON, which makes the padding exactly n minus
    // the length so far.
    text.insert(text.find(R"("path":")") + 8, std::string(n - text.size(), 'p'));
    EXPECT_EQ(text.size(), n);
    return text;
  };
  const std::string copy = argsOf({{"path", "a.txt"},
                                   {"destination_resource", work.ID},
                                   {"destination", "b.txt"},
                                   {"expected_version", version}});
  // The category is worked out from the action and the whole argument text, so too long a text is
  // denied even with both permissions on. A copy asks for its own category and for files_read
  // besides, hence one row for each permission missing and one with both.
  const struct {
    std::string name;
    std::set<std::string> allowed;
    std::string action;
    std::string text;
    std::string code;
  } cases[] = {
      {"unknown action",
       {"files_read", "files_write"},
       "file.delete",
       argsOf(),
       "local_file_permission_denied"},
      {"8193 bytes",
       {"files_read", "files_write"},
       "file.stat",
       sized(8193),
       "local_file_permission_denied"},
      // Past the category, the long path is refused by the path grammar.
      {"8192 bytes",
       {"files_read", "files_write"},
       "file.stat",
       sized(8192),
       "invalid_relative_path"},
      {"reading off", {"files_write"}, "file.list", argsOf(), "local_file_permission_denied"},
      {"reading off, resources",
       {"files_write"},
       "file.resources",
       "{}",
       "local_file_permission_denied"},
      {"writing off",
       {"files_read"},
       "file.mkdir",
       argsOf({{"path", "new"}}),
       "local_file_permission_denied"},
      {"copy without reading", {"files_write"}, "file.copy", copy, "local_file_permission_denied"},
      {"copy without writing", {"files_read"}, "file.copy", copy, "local_file_permission_denied"},
      {"copy with both", {"files_read", "files_write"}, "file.copy", copy, "ok"},
  };
  for (const auto& c : cases) {
    // Replaces the whole set, so nothing granted for one row carries over to the next.
    allowed = c.allowed;
    EXPECT_EQ(codeOf(exec(c.action, c.text)), c.code) << c.name;
  }
  // A store with no permission callback denies everything, even the plain list of resources.
  store.Allowed = nullptr;
  EXPECT_EQ(codeOf(exec("file.resources", std::string("{}"))), "local_file_permission_denied");
}

TEST_F(Commands, ResourcesNeedNoGuardAndGiveOnlyIdentifiersAndNames) {
  // Any one of these missing is enough for a refusal of the other commands; file.resources is
  // answered before that check.
  store.Pin = nullptr;
  store.Open = nullptr;
  store.Move = nullptr;
  // Setting up the fixture already used the volume, so the record is emptied to leave only what
  // the commands below do.
  fs.calls.clear();
  auto resources = exec("file.resources", std::string("{}"));
  ASSERT_TRUE(resources) << resources.error().text;
  EXPECT_EQ(*resources, (json::Value{{"resources",
                                      {{{"id", work.ID}, {"name", "Work"}},
                                       {{"id", other.ID}, {"name", "Other"}}}}}));
  EXPECT_TRUE(fs.calls.empty());

  // These calls also lack paths and versions, yet the missing guard is what they report, since
  // that check comes before any argument is used on the disk.
  for (const char* action : {"file.list", "file.stat", "file.read", "file.mkdir"})
    EXPECT_EQ(codeOf(exec(action)), message::kGuardUnavailable) << action;
  EXPECT_TRUE(fs.calls.empty());
}

TEST_F(Commands, ARootReplacedOnDiskIsRefusedWhicheverWayItIsNamed) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  ASSERT_TRUE(fs.removeByOtherProgram("C:\\Other"));
  // The new folder has the same path but is another folder, so the anchor stored with the root no
  // longer fits it.
  fs.mkdir("C:\\Other");
  // A root is pinned and validated when it is named as the resource or as the destination. The
  // last row stats a good file in Work and is still refused, because its destination_resource
  // names the replaced root.
  const struct {
    std::string action;
    json::Value args;
  } cases[] = {
      {"file.list", {{"resource", other.ID}}},
      {"file.stat", {{"resource", other.ID}}},
      {"file.read", {{"resource", other.ID}, {"path", "x"}, {"expected_version", "1-2-3"}}},
      {"file.stat", {{"path", "a.txt"}, {"destination_resource", other.ID}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codeOf(exec(c.action, c.args)), message::kRootChanged) << c.action << c.args.dump();
  // Other is not named here, so it is skipped and its state does not hinder work in Work.
  EXPECT_EQ(codeOf(exec("file.stat", {{"path", "a.txt"}})), "ok");
  // An ID that fits no root pins nothing and is refused only when the path is resolved.
  EXPECT_EQ(codeOf(exec("file.stat", {{"resource", "0123456789abcdef01234567"}})),
            message::kResourceNotGranted);
}

TEST_F(Commands, TheLockIsHeldThroughoutAndPinsGoInReverseOrder) {
  fs.addFile("C:\\Work\\sub\\inner\\a.txt", "abc");
  // The attempt is made from another thread: on the thread that holds the lock, try_lock is
  // undefined for a plain mutex and would succeed on a recursive one. A lock it does get is given
  // back at once.
  auto lockFree = [this] {
    return std::async(std::launch::async,
                      [this] {
                        const bool got = store.mu.try_lock();
                        if (got) store.mu.unlock();
                        return got;
                      })
        .get();
  };
  std::vector<std::string> pinned;  // the handles of every pin, in order of taking
  // The wrapper below captures this copy by value. Calling store.Pin from inside it would call the
  // wrapper again without end.
  auto pin = store.Pin;
  store.Pin = [&, pin](std::string_view directory) {
    EXPECT_FALSE(lockFree()) << "pinned without the lock";
    // Whatever is added to fs.opened after this point belongs to this pin, which tells its handles
    // from those of files and listings.
    const auto before = fs.opened.size();
    auto pins = pin(directory);
    pinned.insert(pinned.end(), fs.opened.begin() + static_cast<std::ptrdiff_t>(before),
                  fs.opened.end());
    return pins;
  };
  // Two rows are refused only after the pins are taken, one for a missing version and one for a
  // limit of 201, so the release is checked on the error paths too.
  const struct {
    std::string action;
    json::Value args;
    std::string code;
  } cases[] = {
      {"file.list", {{"path", "sub/inner"}}, "ok"},
      {"file.read",
       {{"path", "sub/inner/a.txt"},
        {"expected_version", versionOf("C:\\Work\\sub\\inner\\a.txt")}},
       "ok"},
      {"file.read", {{"path", "sub/inner/a.txt"}}, "file_version_changed"},
      {"file.list", {{"path", "sub/inner"}, {"limit", 201}}, "invalid_file_limit"},
      {"file.stat", {{"path", "sub/inner/a.txt"}, {"destination_resource", other.ID}}, "ok"},
  };
  for (const auto& c : cases) {
    pinned.clear();
    fs.closed.clear();
    EXPECT_EQ(codeOf(exec(c.action, c.args)), c.code) << c.action;
    EXPECT_TRUE(lockFree()) << c.action;
    // Makes sure the subtraction below cannot step before the start of the list.
    ASSERT_GE(fs.closed.size(), pinned.size());
    ASSERT_GE(pinned.size(), 6u) << "the root and the target's chain";
    // Pins must be the last handles closed, newest first. With pins p1 and p2 and a file f opened
    // in that order, the closes are f, p2, p1, so the tail of the list as long as `pinned` must
    // equal it reversed.
    const std::vector<std::string> lastClosed(
        fs.closed.end() - static_cast<std::ptrdiff_t>(pinned.size()), fs.closed.end());
    EXPECT_EQ(lastClosed, std::vector<std::string>(pinned.rbegin(), pinned.rend())) << c.action;
  }
}

TEST_F(Commands, AnEntryRightInARootIsHeldByTheRootsPinAlone) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.addFile("C:\\Work\\sub\\b.txt", "abc");
  std::vector<std::string> pins;
  auto pin = store.Pin;
  store.Pin = [&, pin](std::string_view directory) {
    // Noted before forwarding, so even a pin that fails would appear in the list.
    pins.emplace_back(directory);
    return pin(directory);
  };
  const auto chunk = json::Value{{"data", "eHl6"}, {"sha256", protocol::hash("xyz")}};
  // For a.txt the parent is C:\Work, which the root's pin already holds, so one pin is expected.
  // For sub/b.txt the parent is C:\Work\sub, which needs a second. Both a stat and a write are
  // tried, with and without an existing target, since the rule is applied before the command is
  // chosen.
  const struct {
    std::string action;
    json::Value args;
    std::vector<std::string> pins;
  } cases[] = {
      {"file.stat", {{"path", "a.txt"}}, {"C:\\Work"}},
      {"file.read",
       {{"path", "a.txt"}, {"expected_version", versionOf("C:\\Work\\a.txt")}},
       {"C:\\Work"}},
      {"file.write",
       {{"path", "new.txt"}, {"offset", 0}, {"data", chunk["data"]}, {"sha256", chunk["sha256"]}},
       {"C:\\Work"}},
      {"file.stat", {{"path", "sub/b.txt"}}, {"C:\\Work", "C:\\Work\\sub"}},
      {"file.write",
       {{"path", "sub/new.txt"},
        {"offset", 0},
        {"data", chunk["data"]},
        {"sha256", chunk["sha256"]}},
       {"C:\\Work", "C:\\Work\\sub"}},
  };
  for (const auto& c : cases) {
    pins.clear();
    EXPECT_EQ(codeOf(exec(c.action, c.args)), "ok") << c.action << " " << c.args.dump();
    EXPECT_EQ(pins, c.pins) << c.action << " " << c.args.dump();
  }
  // With fewer pins the writes must still arrive, at both depths.
  EXPECT_EQ(fs.content("C:\\Work\\new.txt"), "xyz");
  EXPECT_EQ(fs.content("C:\\Work\\sub\\new.txt"), "xyz");
}

TEST_F(Commands, PageSizeIsThirtyByDefaultAndAtMostTwoHundred) {
  fs.mkdir("C:\\Work\\many");
  fs.addFiles("C:\\Work\\many", 250);
  // Two hundred items never fit in the byte budget; 200 must still lift the
  // count past the smaller sizes.
  constexpr std::size_t kBudget = 0;
  // A null limit stands for leaving the key out, which must act like 0 and give the default of 30.
  // Refused rows skip the item count, so their 0 is not taken for kBudget.
  const struct {
    json::Value limit;
    std::string code;
    std::size_t items;
  } cases[] = {
      {nullptr, "ok", 30},
      {0, "ok", 30},
      {1, "ok", 1},
      {50, "ok", 50},
      {200, "ok", kBudget},
      {201, std::string(message::kInvalidLimit), 0},
      {-1, std::string(message::kInvalidLimit), 0},
  };
  for (const auto& c : cases) {
    json::Value args = {{"path", "many"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto page = exec("file.list", args);
    ASSERT_EQ(codeOf(page), c.code) << c.limit;
    if (!page) continue;
    if (c.items == kBudget) {
      // The items must fit the budget and leave less room than the last one takes. If each took
      // 100 bytes, the sum would have to lie above 6400 and not above 6500. All the names here are
      // equally long, so one more item would not have fitted.
      std::size_t sent = 0;
      for (const auto& item : page->at("items")) sent += compactSize(item);
      EXPECT_GT(page->at("items").size(), 50u);
      EXPECT_LE(sent, kMaxPageBytes);
      EXPECT_GT(sent, kMaxPageBytes - compactSize(page->at("items").back()));
    } else {
      ASSERT_EQ(page->at("items").size(), c.items) << c.limit;
    }
    // The cursor is the name of the last item sent, and with 250 files even the largest page
    // leaves some over.
    EXPECT_EQ(page->at("after"), page->at("items").back().at("name"));
    EXPECT_EQ(page->at("page_complete"), false);
  }
}

TEST_F(Commands, FiftyThousandEntriesAreListedOneMoreIsRefused) {
  fs.mkdir("C:\\Work\\big");
  // Exactly kMaxListedEntries, named f000000 to f049999, so the limit itself is still accepted.
  fs.addFiles("C:\\Work\\big", 50000);
  auto page = exec("file.list", {{"path", "big"}});
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(namesOf(*page).front(), "f000000");
  EXPECT_EQ(page->at("items").size(), 30u);
  // Only f049999 comes after this cursor, so the last page holds one item and is complete.
  auto last = exec("file.list", {{"path", "big"}, {"after", "f049998"}});
  ASSERT_TRUE(last) << last.error().text;
  EXPECT_EQ(namesOf(*last), std::vector<std::string>{"f049999"});
  EXPECT_EQ(last->at("page_complete"), true);

  // This is entry 50001. The limit counts what the folder holds, not what is left after filtering,
  // so a query or cursor that would leave a single name is refused as well.
  fs.addFile("C:\\Work\\big\\zz-one-more");
  for (const json::Value& narrow :
       {json::Value{{"path", "big"}}, json::Value{{"path", "big"}, {"query", "zz-one"}},
        json::Value{{"path", "big"}, {"after", "zz"}}})
    EXPECT_EQ(codeOf(exec("file.search", narrow)), message::kNarrowerSelection) << narrow;
}

TEST_F(Commands, PagesFollowTheCursorInByteOrder) {
  // Created out of order, so the sorted page cannot come from the order of creation.
  for (const char* name : {"c", "a", "b"}) fs.addFile(std::string("C:\\Work\\abc\\") + name);
  auto first = exec("file.list", {{"path", "abc"}, {"limit", 2}});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(namesOf(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->at("after"), "b");
  EXPECT_EQ(first->at("page_complete"), false);
  auto second = exec("file.list", {{"path", "abc"}, {"limit", 2}, {"after", "b"}});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(namesOf(*second), std::vector<std::string>{"c"});
  EXPECT_EQ(second->at("after"), "c");
  EXPECT_EQ(second->at("page_complete"), true);
  // A cursor at the last name is no error: the page is empty, its own cursor is the empty string,
  // and it is complete.
  auto none = exec("file.list", {{"path", "abc"}, {"after", "c"}});
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->at("items").empty());
  EXPECT_EQ(none->at("after"), "");
  EXPECT_EQ(none->at("page_complete"), true);

  // Capitals before small letters, multi-byte letters last, whatever the
  // directory's own (case-folded) order.
  for (const char* name : {"a", "B", "c", "Z", "\xc3\xa9"})
    fs.addFile(std::string("C:\\Work\\mixed\\") + name);
  // The cursor need not be an existing name. "B" (0x42) sorts before "C" (0x43) and is left out,
  // while "c" (0x63) comes after it and stays, although it is the same letter when case is
  // ignored.
  auto mixed = exec("file.list", {{"path", "mixed"}, {"after", "C"}});
  ASSERT_TRUE(mixed) << mixed.error().text;
  EXPECT_EQ(namesOf(*mixed), (std::vector<std::string>{"Z", "a", "c", "\xc3\xa9"}));
}

TEST_F(Commands, ItemsCarryPathKindSizeAndTheVersionAStatGives) {
  fs.addFile("C:\\Work\\d\\e\\file.bin", std::string(1234, 'x'), true);
  fs.mkdir("C:\\Work\\d\\e\\folder");
  auto page = exec("file.list", {{"path", "d/e"}});
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->at("items").size(), 2u);
  // The path of each item goes straight back into a stat, so the test also shows that listed paths
  // are usable as arguments.
  for (const auto& item : page->at("items")) {
    auto stat = exec("file.stat", {{"path", item.at("path")}});
    ASSERT_TRUE(stat) << stat.error().text;
    EXPECT_EQ(item.at("version"), stat->at("version")) << item;
    EXPECT_EQ(item.at("directory"), stat->at("directory")) << item;
    EXPECT_EQ(item.at("size"), stat->at("size")) << item;
  }
  // Compares the whole object, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(page->at("items")[0],
            (json::Value{{"name", "file.bin"},
                         {"path", "d/e/file.bin"},
                         {"directory", false},
                         {"size", 1234},
                         {"version", versionOf("C:\\Work\\d\\e\\file.bin")}}));
  EXPECT_EQ(page->at("items")[1].at("path"), "d/e/folder");
  EXPECT_EQ(page->at("items")[1].at("size"), 0);
}

TEST_F(Commands, EntriesThatCannotBeNamedOrAreLinksAreLeftOutSilently) {
  // CON and lpt1.log are device names, and "dot." and "space " end in a character Windows strips.
  // COM0 and CONSOLE only resemble device names and must stay listed.
  for (const char* name : {"plain.txt", "CON", "lpt1.log", "dot.", "space ", "COM0", "CONSOLE"})
    fs.addFile(std::string("C:\\Work\\") + name);
  fs.mkdir("C:\\Work\\sub");
  fs.mkdir("C:\\Work\\.velkoran-trash");
  // Anything that begins with the trash folder's name is hidden, whatever the case of its letters.
  fs.mkdir("C:\\Work\\.VELKORAN-TRASH-old");
  fs.addJunction("C:\\Work\\junction", "C:\\Work\\sub");
  fs.addSymlink("C:\\Work\\link.txt", "C:\\Work\\plain.txt");
  fs.addSymlink("C:\\Work\\dirlink", "C:\\Work\\sub", true);
  fs.addDevice("C:\\Work\\pipe");
  auto page = exec("file.list");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(namesOf(*page),
            (std::vector<std::string>{"AppData", "COM0", "CONSOLE", "plain.txt", "sub"}));
  // Hidden entries do not make the page incomplete, so a caller is not sent looking for more.
  EXPECT_EQ(page->at("page_complete"), true);

  // The folder above the profile can be opened and listed; only the profile inside it is missing,
  // and without an error.
  auto profileParent = exec("file.list", {{"path", "AppData"}});
  ASSERT_TRUE(profileParent) << profileParent.error().text;
  EXPECT_TRUE(profileParent->at("items").empty()) << "the profile directory is never listed";
}

TEST_F(Commands, QueryMatchesPartsOfNamesInAnyCase) {
  for (const char* name : {"\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82.txt",    // Отчёт.txt
                           "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82-2.TXT",  // отчёт-2.TXT
                           "other.md", "README.txt"})
    fs.addFile(std::string("C:\\Work\\q\\") + name);
  // The match is a substring anywhere in the name, extension included, and ignores case for
  // Cyrillic too. Results still come in byte order: README first, then the name with the capital
  // letter (D0 9E), then the one with the small letter (D0 BE). No match is an empty, complete
  // page.
  const struct {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"\xd0\x9e\xd0\xa2\xd0\xa7\xd0\x81\xd0\xa2",  // ОТЧЁТ
       {"\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82.txt",
        "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82-2.TXT"}},
      {".Txt",
       {"README.txt", "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82.txt",
        "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82-2.TXT"}},
      {"ME.", {"README.txt"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto page = exec("file.search", {{"path", "q"}, {"query", c.query}});
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(namesOf(*page), c.names) << c.query;
    EXPECT_EQ(page->at("page_complete"), true);
  }
}

TEST_F(Commands, RecursiveMeansNothingToAList) {
  fs.addFile("C:\\Work\\s\\top.txt");
  fs.addFile("C:\\Work\\s\\deep\\below.txt");
  // The walk through subfolders is chosen only for file.search, so below.txt must not appear and
  // the flag is not refused either.
  auto list = exec("file.list", {{"path", "s"}, {"recursive", true}});
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(namesOf(*list), (std::vector<std::string>{"deep", "top.txt"}));
}

TEST_F(Commands, ListingAFileOrAMissingFolderGivesTheSystemsError) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  auto file = exec("file.list", {{"path", "a.txt"}});
  ASSERT_FALSE(file);
  // The expected text is taken from the volume's own error, so the test shows that it is passed on
  // unchanged without fixing its wording.
  EXPECT_EQ(file.error().text, fs.readDirectory("C:\\Work\\a.txt", 1).error().text);
  auto missing = exec("file.list", {{"path", "missing"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

// Item texts of names made of "&", which the writer sends as six bytes each:
// the page budget counts what is sent, not the name's own bytes.
TEST_F(Commands, APageStopsBeforeTheItemThatPassesTheByteBudget) {
  // The text around the values of an item, 61 bytes long. The size of 0 is already in it because
  // the files are empty.
  const std::string itemFrame = R"({"directory":false,"name":"","path":"","size":0,"version":""})";
  // One "&" is sent as a six-byte escape, five more than it has in the name. A name of one letter
  // and forty "&" is 41 bytes long and is sent as 241.
  auto escaped = [](const std::string& text) {
    return text.size() + 5 * static_cast<std::size_t>(std::ranges::count(text, '&'));
  };
  auto itemBytes = [&](const std::string& name, const std::string& version) {
    return itemFrame.size() + escaped(name) + escaped("amp/" + name) + version.size();
  };
  std::vector<std::string> names;
  // Twelve names are enough to pass the budget: each item takes 61 + 241 + 245 bytes and its
  // version, so together they need at least 6564 of the 6500 allowed.
  for (char c = 'a'; c <= 'l'; ++c) names.push_back(std::string(1, c) + std::string(40, '&'));
  for (const auto& name : names) fs.addFile("C:\\Work\\amp\\" + name);

  std::size_t sum = 0;
  std::size_t fit = 0;
  // Counts items in the same way as the page: one is taken only if the sum with it stays within
  // the limit. Commas between items are not counted.
  while (fit < names.size() &&
         sum + itemBytes(names[fit], versionOf("C:\\Work\\amp\\" + names[fit])) <= kMaxPageBytes)
    sum += itemBytes(names[fit], versionOf("C:\\Work\\amp\\" + names[fit])), ++fit;
  // Without these two checks a change of the limits could leave a page of everything or of one
  // item, and the test would show nothing about the cut.
  ASSERT_GT(fit, 1u);
  ASSERT_LT(fit, names.size());

  auto page = exec("file.list", {{"path", "amp"}});
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->at("items").size(), fit);
  EXPECT_EQ(page->at("after"), names[fit - 1]);
  EXPECT_EQ(page->at("page_complete"), false);
  std::size_t sent = 0;
  for (const auto& item : page->at("items")) sent += compactSize(item);
  EXPECT_EQ(sent, sum) << "the model of the item text differs from the writer";

  // The item that did not fit must be the first of the next page, so the cut loses nothing.
  auto rest = exec("file.list", {{"path", "amp"}, {"after", page->at("after")}});
  ASSERT_TRUE(rest) << rest.error().text;
  EXPECT_EQ(namesOf(*rest).front(), names[fit]);
}

TEST_F(Commands, AnItemThatFillsTheBudgetExactlyIsIncluded) {
  // Nine items of one size, then one whose name is chosen to end at exactly
  // 6500 bytes, or one byte past it.
  for (std::size_t extra : {0u, 1u}) {
    const std::string dir = "C:\\Work\\fill" + std::to_string(extra);
    std::vector<std::string> names;
    for (char c = 'a'; c <= 'i'; ++c) names.push_back(std::string(1, c) + std::string(250, 'n'));
    for (const auto& name : names) fs.addFile(dir + "\\" + name);
    std::size_t used = 0;
    for (const auto& name : names)
      used += compactSize(json::Value{{"name", name},
                                      {"path", "fill" + std::to_string(extra) + "/" + name},
                                      {"directory", false},
                                      {"size", 0},
                                      {"version", versionOf(dir + "\\" + name)}});
    // Created only to measure an item with a one-letter name, version included. It is removed
    // again below, or it would be listed as an item of its own.
    fs.addFile(dir + "\\j");
    const std::size_t shortItem =
        compactSize(json::Value{{"name", "j"},
                                {"path", "fill" + std::to_string(extra) + "/j"},
                                {"directory", false},
                                {"size", 0},
                                {"version", versionOf(dir + "\\j")}});
    ASSERT_TRUE(fs.removeByOtherProgram(dir + "\\j"));
    // The bytes still free after the nine items and the short one, plus the one byte too many in
    // the second round. Each letter added to the name counts twice, in name and in path: a gap of
    // 7 becomes three letters and a ten-byte file, 3 * 2 + 1.
    const std::size_t pad = kMaxPageBytes - used - shortItem + extra;
    // An odd gap takes one byte from the size field: 0 becomes 10.
    const std::string last = "j" + std::string(pad / 2, 'n');
    fs.addFile(dir + "\\" + last, std::string(pad % 2 ? 10 : 0, 'x'));
    auto page = exec("file.list", {{"path", "fill" + std::to_string(extra)}});
    ASSERT_TRUE(page) << page.error().text;
    std::size_t sent = 0;
    for (const auto& item : page->at("items")) sent += compactSize(item);
    // A budget filled to the last byte does not mean more is to come: all ten are sent and the
    // page is complete. One byte more leaves the tenth out, and the cursor stops at the ninth.
    if (extra == 0) {
      EXPECT_EQ(page->at("items").size(), 10u);
      EXPECT_EQ(sent, kMaxPageBytes);
      EXPECT_EQ(page->at("page_complete"), true);
    } else {
      EXPECT_EQ(page->at("items").size(), 9u);
      EXPECT_EQ(page->at("after"), names.back());
      EXPECT_EQ(page->at("page_complete"), false);
    }
  }
}

TEST_F(Commands, PagingAFolderGivesEachNameExactlyOnce) {
  // Serves as the expected order too, since std::set sorts strings by their bytes. The index at
  // the end of every name keeps them all different.
  std::set<std::string> expected;
  for (int i = 0; i < 347; ++i) {
    // Mixed case, digits and Cyrillic so that byte order differs from the folded one.
    std::string name = (i % 3 == 0   ? "Q"
                        : i % 3 == 1 ? "q"
                                     : "\xd0\xaf") +
                       std::to_string(i * 7919 % 1000) + (i % 2 ? "_x" : "-Y") + std::to_string(i);
    expected.insert(name);
    if (i % 5 == 0)
      fs.mkdir("C:\\Work\\pages\\" + name);
    else
      fs.addFile("C:\\Work\\pages\\" + name, std::string(static_cast<std::size_t>(i), 'z'));
  }
  // One item per page, an odd size, the default of 30, and the maximum, where the byte budget can
  // end a page before the count does.
  for (int limit : {1, 7, 0, 200}) {
    std::vector<std::string> seen;
    std::string after;
    for (int pages = 0;; ++pages) {
      // With a limit of 1 the 347 names need 347 pages, so 400 is reached only if the cursor stops
      // moving.
      ASSERT_LT(pages, 400) << "paging does not end";
      auto page = exec("file.list", {{"path", "pages"}, {"limit", limit}, {"after", after}});
      ASSERT_TRUE(page) << page.error().text;
      for (const auto& name : namesOf(*page)) seen.push_back(name);
      if (page->at("page_complete") == true) break;
      after = page->at("after");
    }
    // `seen` is a vector and keeps repeats, so this catches a name sent twice as well as one lost
    // or out of order.
    EXPECT_EQ(seen, std::vector<std::string>(expected.begin(), expected.end())) << limit;
  }
}

TEST_F(Commands, StatOfTheRootAFileAndWhatCannotBeStated) {
  fs.addFile("C:\\Work\\a.txt", "abcdef", true);
  fs.addSymlink("C:\\Work\\link.txt", "C:\\Work\\a.txt");
  // With no path the root folder itself is looked at; a folder reports size 0.
  auto root = exec("file.stat");
  ASSERT_TRUE(root) << root.error().text;
  EXPECT_EQ(*root,
            (json::Value{{"directory", true}, {"size", 0}, {"version", versionOf("C:\\Work")}}));
  auto file = exec("file.stat", {{"path", "a.txt"}});
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(
      *file,
      (json::Value{{"directory", false}, {"size", 6}, {"version", versionOf("C:\\Work\\a.txt")}}));

  // Each path is refused for its own reason. "a/../a.txt" would lead to a file that exists but is
  // refused for its form, and the trash folder's name is refused even though no such folder was
  // created here.
  const struct {
    std::string path;
    std::string code;
  } refused[] = {
      {"link.txt", std::string(message::kLinkOrSpecial)},
      {"a/../a.txt", std::string(message::kInvalidRelativePath)},
      {"CON.txt", std::string(message::kReservedDeviceName)},
      {".velkoran-trash", std::string(message::kInvalidRelativePath)},
      {"AppData/Velkoran/keys.dpapi", std::string(message::kProtectedApplicationPath)},
  };
  for (const auto& c : refused)
    EXPECT_EQ(codeOf(exec("file.stat", {{"path", c.path}})), c.code) << c.path;
  auto missing = exec("file.stat", {{"path", "missing.txt"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST_F(Commands, HashAndReadNeedTheCurrentVersion) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  fs.mkdir("C:\\Work\\dir");
  const auto version = versionOf("C:\\Work\\a.txt");
  // The version must match exactly, so even a trailing space is refused. A folder with the right
  // version passes that check and is turned away by the command itself, with a different code for
  // hash and for read. A missing file fails before versions are compared and gives the system's
  // text.
  const struct {
    std::string action;
    json::Value args;
    std::string code;
  } cases[] = {
      {"file.hash", {{"path", "a.txt"}}, "file_version_changed"},
      {"file.read", {{"path", "a.txt"}}, "file_version_changed"},
      {"file.hash", {{"path", "a.txt"}, {"expected_version", "3-0-1b6"}}, "file_version_changed"},
      {"file.read",
       {{"path", "a.txt"}, {"expected_version", version + " "}},
       "file_version_changed"},
      {"file.hash", {{"path", "a.txt"}, {"expected_version", version}}, "ok"},
      {"file.read", {{"path", "a.txt"}, {"expected_version", version}}, "ok"},
      {"file.hash",
       {{"path", "dir"}, {"expected_version", versionOf("C:\\Work\\dir")}},
       "not_regular_file"},
      {"file.read",
       {{"path", "dir"}, {"expected_version", versionOf("C:\\Work\\dir")}},
       "invalid_file_read"},
      {"file.hash",
       {{"path", "gone.txt"}, {"expected_version", version}},
       "The system cannot find the file specified."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codeOf(exec(c.action, c.args)), c.code) << c.action << c.args.dump();
}

TEST_F(Commands, ReadGivesChunksBoundToTheVersion) {
  std::string content;
  // 131 is odd, so every run of 256 bytes holds each byte value once, zeros and invalid UTF-8
  // included, which the encoded data must carry unharmed.
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>(i * 131 % 256));
  fs.addFile("C:\\Work\\data.bin", content);
  const auto version = versionOf("C:\\Work\\data.bin");
  // A read may start at any offset, not only at multiples of 4096. From 8192 there are 1808 bytes
  // left; 10000 is the end and gives an empty chunk; 10001 and -1 lie outside the file and are
  // refused.
  const struct {
    std::int64_t offset;
    std::string code;
    std::size_t bytes;
  } cases[] = {
      {0, "ok", 4096},
      {4095, "ok", 4096},
      {8192, "ok", 1808},
      {9999, "ok", 1},
      {10000, "ok", 0},
      {10001, "invalid_file_read", 0},
      {-1, "invalid_file_read", 0},
  };
  for (const auto& c : cases) {
    auto chunk = exec("file.read",
                      {{"path", "data.bin"}, {"expected_version", version}, {"offset", c.offset}});
    ASSERT_EQ(codeOf(chunk), c.code) << c.offset;
    if (!chunk) continue;
    const auto bytes = content.substr(static_cast<std::size_t>(c.offset), c.bytes);
    EXPECT_EQ(*chunk, (json::Value{{"data", protocol::encode(bytes)},
                                   {"chunk_sha256", protocol::hash(bytes)},
                                   {"offset", c.offset},
                                   {"next", c.offset + static_cast<std::int64_t>(c.bytes)},
                                   {"size", 10000},
                                   {"version", version}}))
        << c.offset;
  }
  auto atEnd =
      exec("file.read", {{"path", "data.bin"}, {"expected_version", version}, {"offset", 10000}});
  ASSERT_TRUE(atEnd);
  EXPECT_EQ(atEnd->at("data"), "");
  EXPECT_EQ(atEnd->at("chunk_sha256"), kEmptyDigest);

  std::string joined;
  // Reads as a caller would, following next until it reaches the size: 0, 4096, 8192, then 10000,
  // which ends the loop.
  for (std::int64_t next = 0; next < 10000;) {
    auto chunk =
        exec("file.read", {{"path", "data.bin"}, {"expected_version", version}, {"offset", next}});
    ASSERT_TRUE(chunk) << chunk.error().text;
    joined += protocol::decode(chunk->at("data").get<std::string>()).value();
    next = chunk->at("next");
  }
  EXPECT_EQ(joined, content);
}

TEST_F(Commands, AFileThatChangesWhileReadIsNoticed) {
  const std::string content(6000, 'a');
  fs.addFile("C:\\Work\\grow.log", content);
  const auto version = versionOf("C:\\Work\\grow.log");
  const json::Value at0 = {{"path", "grow.log"}, {"expected_version", version}};
  json::Value at4096 = at0;
  at4096["offset"] = 4096;

  ASSERT_EQ(codeOf(exec("file.read", at0)), "ok");
  // Grows the file between two chunks, so the second read still carries the old version and must
  // not give bytes of a different file state.
  fs.setContent("C:\\Work\\grow.log", content + "more");
  EXPECT_EQ(codeOf(exec("file.read", at4096)), message::kVersionChanged);

  // Changed by another program during the command itself.
  for (const char* action : {"file.read", "file.hash"}) {
    // Read anew in each round, because the previous round left the file longer.
    const json::Value now = {{"path", "grow.log"},
                             {"expected_version", versionOf("C:\\Work\\grow.log")}};
    const auto changed = fs.content("C:\\Work\\grow.log") + "more";
    // Strikes after the first read, when the check made before opening has already passed, so the
    // command must look at the file again after reading.
    fs.afterReads(1, [&] { fs.setContent("C:\\Work\\grow.log", changed); });
    EXPECT_EQ(codeOf(exec(action, now)), message::kVersionChanged) << action;
    // If the hook had not run, the refusal above would have had another cause; the new content
    // proves that it did.
    EXPECT_EQ(fs.content("C:\\Work\\grow.log"), changed) << "the change came during the " << action;
  }
}

TEST_F(Commands, AFileReplacedBetweenTheCheckAndTheOpenIsNotHashedNorRead) {
  fs.addFile("C:\\Work\\a.txt", "abc");
  for (const auto& [action, code] : {std::pair{"file.hash", message::kFileChanged},
                                     std::pair{"file.read", message::kVersionChanged}}) {
    const auto version = versionOf("C:\\Work\\a.txt");
    // Runs as the command opens the file, after its version was accepted. The new file has the
    // same name and bytes, so only its identity can give it away. Hash and read report this with
    // different codes.
    fs.beforeOpen("C:\\Work\\a.txt", FakeVolume::forReading, [&] {
      ASSERT_TRUE(fs.removeByOtherProgram("C:\\Work\\a.txt"));
      fs.addFile("C:\\Work\\a.txt", "abc");
    });
    EXPECT_EQ(codeOf(exec(action, {{"path", "a.txt"}, {"expected_version", version}})), code)
        << action;
  }
}

TEST_F(Commands, HashCoversTheWholeContent) {
  std::string big;
  // The pattern repeats every 251 bytes, so blocks of 4096 start differently: byte 0 is 0 and byte
  // 4096 is 58. A block skipped or hashed twice would change the digest.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(i * 7 % 251));
  fs.addFile("C:\\Work\\big.bin", big);
  fs.addFile("C:\\Work\\empty.bin");
  // The empty file checks that hashing nothing gives a digest and a size of 0, not a refusal.
  const struct {
    const char* path;
    std::string content;
  } cases[] = {{"big.bin", big}, {"empty.bin", ""}};
  for (const auto& c : cases) {
    const auto version = versionOf(std::string("C:\\Work\\") + c.path);
    auto hash = exec("file.hash", {{"path", c.path}, {"expected_version", version}});
    ASSERT_TRUE(hash) << hash.error().text;
    EXPECT_EQ(*hash, (json::Value{{"sha256", protocol::hash(c.content)},
                                  {"size", c.content.size()},
                                  {"version", version}}))
        << c.path;
  }
}

}  // namespace
}  // namespace velkoran::files
