// Emptying a trash on the real volume under Wine: a few hundred entries with
// folders, a hard link inside left alone, and a process killed right after
// each persisted step, whose work the next emptying finishes.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/files/wine_store_test.hpp"

namespace velkoran::files {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kRootVariable = L"VELKORAN_EMPTYING_ROOT";
constexpr const wchar_t* kJournalVariable = L"VELKORAN_EMPTYING_JOURNAL";
constexpr const wchar_t* kKillVariable = L"VELKORAN_EMPTYING_KILL";
constexpr DWORD kKilledCode = 75;
// The kill that waits for a part removed from inside a folder being emptied.
constexpr std::string_view kInsideAFolder = "empty.part-removed-inside";

std::string variable(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD n = GetEnvironmentVariableW(name, value, 1024);
  if (n == 0 || n >= 1024) return "";
  return base::fromPath(fs::path(std::wstring(value, n)));
}

// The trash journal as files of their own, so that another process reads
// what this one wrote.
void wireFileJournal(FileStore& store, const fs::path& dir) {
  const auto file = [dir](std::string_view id) {
    return dir / base::toPath(std::string(id) + ".json");
  };
  store.SaveTrash = [file](std::string_view id, const TrashRecord& record) -> Status {
    std::ofstream(file(id), std::ios::binary) << json::canonical(record).value();
    return {};
  };
  store.LoadTrash = [file](std::string_view id) -> Result<TrashRecord> {
    std::ifstream in(file(id), std::ios::binary);
    if (!in) return fail(ErrorKind::kNotFound, "no trash record");
    TrashRecord record;
    if (auto read = json::lenient(std::string(std::istreambuf_iterator<char>(in), {}), record);
        !read)
      return std::unexpected(read.error());
    return record;
  };
  store.RemoveTrash = [file](std::string_view id) -> Status {
    std::error_code ec;
    fs::remove(file(id), ec);
    return {};
  };
}

FileRoot rootOf(const NativeGuard& guard, const fs::path& dir) {
  const auto path = canonicalNativePath(guard, base::fromPath(dir)).value();
  const auto anchor = nativeRootAnchor(guard, path).value();
  return {rootID(path + "|" + anchor), path, "root", anchor};
}

Result<json::Value> emptyLocally(FileStore& store, const FileRoot& root, std::string_view action) {
  FileArgs args;
  args.Resource = root.ID;
  return run(store, action, args, json::canonical(args).value(), "local-empty");
}

// Run as a process of its own by the tests below, which name its root, its
// journal and the step it dies at.
TEST(EmptyingChild, EmptiesTheTrashItIsGivenAndDiesWhereItIsTold) {
  const auto root = variable(kRootVariable);
  if (root.empty()) GTEST_SKIP() << "started by EmptyingOnWine only";
  const std::string kill = variable(kKillVariable);
  static const NativeGuard guard{windowsVolume(), {}};
  FileStore store;
  store.Roots = {rootOf(guard, base::toPath(root))};
  store.Allowed = [](std::string_view) { return true; };
  wireNativeGuard(store, guard);
  wireFileJournal(store, base::toPath(variable(kJournalVariable)));
  const auto trash = base::toPath(root) / ".velkoran-trash";
  store.Reached = [&](std::string_view step) {
    bool dies = step == kill;
    if (kill == kInsideAFolder && step == "empty.part-removed")
      for (const auto& entry : fs::directory_iterator(trash))
        dies = dies || (entry.is_directory() &&
                        base::fromPath(entry.path().filename()).ends_with(kEmptyingSuffix));
    if (dies) TerminateProcess(GetCurrentProcess(), kKilledCode);
  };
  auto emptied = emptyLocally(store, store.Roots[0], kEmptyTrash);
  EXPECT_TRUE(emptied) << emptied.error().text;
}

class EmptyingOnWine : public StoreOnWine {
 protected:
  void SetUp() override {
    StoreOnWine::SetUp();
    journalDir_ = dir_.string() + "-journal";
    fs::create_directories(journalDir_);
    wireFileJournal(store_, journalDir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(journalDir_, ec);
    StoreOnWine::TearDown();
  }

  // `files` files and `folders` folders (two files and a subfolder with one)
  // trashed from the root, each with its record, and "t-hard", a folder
  // holding a hard link to a file outside the trash.
  void fillTrash(int files, int folders) {
    const auto trash = at(".velkoran-trash");
    fs::create_directories(trash);
    auto trashed = [&](const std::string& id) {
      ids_.insert(id);
      ASSERT_TRUE(store_.SaveTrash(id, {root_.ID, "was/" + id, native(".velkoran-trash/" + id)}));
    };
    // Files first by name, so that the first part removed is a whole entry.
    for (int i = 0; i < files; ++i) {
      const std::string id = "a-" + std::to_string(i);
      put(trash / id, std::string(static_cast<std::size_t>(i % 7), 'f'));
      trashed(id);
    }
    for (int i = 0; i < folders; ++i) {
      const std::string id = "d-" + std::to_string(i);
      fs::create_directories(trash / id / "sub");
      put(trash / id / "a.txt", "a");
      put(trash / id / "b.txt", "bb");
      put(trash / id / "sub" / "c.txt", "ccc");
      trashed(id);
    }
    put(at("outside.txt"), "outside");
    fs::create_directories(trash / "t-hard");
    put(trash / "t-hard" / "plain.txt", "plain");
    ASSERT_TRUE(CreateHardLinkW((trash / "t-hard" / "linked.txt").c_str(),
                                at("outside.txt").c_str(), nullptr));
    ASSERT_TRUE(store_.SaveTrash("t-hard", {root_.ID, "hard", native(".velkoran-trash/t-hard")}));
  }

  std::string native(std::string_view relative) const {
    std::string path = root_.Path + "\\" + std::string(relative);
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }

  // The snapshot's entries of one trash entry, by their paths.
  static std::map<std::string, std::string> entryOf(const std::map<std::string, std::string>& all,
                                                    const std::string& id) {
    std::map<std::string, std::string> entry;
    const std::string name = ".velkoran-trash/" + id;
    for (const auto& [path, what] : all)
      if (path == name || path.starts_with(name + "/")) entry[path] = what;
    return entry;
  }

  bool recorded(const std::string& id) const { return fs::exists(journalDir_ / (id + ".json")); }

  // What only a hard-linked entry leaves in the trash: itself, whole.
  void expectOnlyTheHardLinkLeft() {
    std::map<std::string, std::string> trash;
    for (const auto& [path, what] : snapshot())
      if (path.starts_with(".velkoran-trash/")) trash[path] = what;
    EXPECT_EQ(trash, (std::map<std::string, std::string>{
                         {".velkoran-trash/t-hard", std::string(kFolderEntry)},
                         {".velkoran-trash/t-hard/linked.txt", fileEntry("outside")},
                         {".velkoran-trash/t-hard/plain.txt", fileEntry("plain")}}));
    EXPECT_EQ(contentOf(at("outside.txt")), "outside");
    for (const auto& id : ids_) EXPECT_FALSE(recorded(id)) << id;
    EXPECT_TRUE(recorded("t-hard"));
  }

  fs::path journalDir_;
  std::set<std::string> ids_;
};

TEST_F(EmptyingOnWine, AFewHundredEntriesWithFoldersGoAndAHardLinkStays) {
  fillTrash(200, 100);
  auto summary = emptyLocally(store_, root_, kTrashSummary);
  ASSERT_TRUE(summary) << summary.error().text;
  std::int64_t fileBytes = 0;
  for (int i = 0; i < 200; ++i) fileBytes += i % 7;
  EXPECT_EQ(*summary,
            (json::Value{{"entries", 301}, {"size", fileBytes + 100 * 6 + std::int64_t{5 + 7}}}));

  auto emptied = emptyLocally(store_, root_, kEmptyTrash);
  ASSERT_TRUE(emptied) << emptied.error().text;
  EXPECT_EQ(*emptied, (json::Value{{"emptied", 300}, {"kept", 1}}));
  expectOnlyTheHardLinkLeft();
  EXPECT_EQ(*emptyLocally(store_, root_, kTrashSummary),
            (json::Value{{"entries", 1}, {"size", std::int64_t{5 + 7}}}));
}

TEST_F(EmptyingOnWine, AProcessKilledAfterEachPersistedStepLeavesTheRestToTheNextEmptying) {
  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  for (const std::string_view step :
       {std::string_view("empty.marked"), std::string_view("empty.record-removed"),
        std::string_view("empty.part-removed"), kInsideAFolder}) {
    SCOPED_TRACE(std::string(step));
    std::error_code ec;
    fs::remove_all(at(".velkoran-trash"), ec);
    fs::remove(at("outside.txt"), ec);
    for (const auto& id : ids_) fs::remove(journalDir_ / (id + ".json"), ec);
    ids_.clear();
    fillTrash(30, 20);
    const auto before = snapshot();

    SetEnvironmentVariableW(kRootVariable, dir_.c_str());
    SetEnvironmentVariableW(kJournalVariable, journalDir_.c_str());
    SetEnvironmentVariableW(kKillVariable, base::w(step).c_str());
    std::wstring line = L"\"" + std::wstring(program, length) +
                        L"\" --gtest_filter=EmptyingChild.* --gtest_brief=1";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableW(kRootVariable, nullptr);
    SetEnvironmentVariableW(kJournalVariable, nullptr);
    SetEnvironmentVariableW(kKillVariable, nullptr);
    ASSERT_TRUE(started);
    CloseHandle(child.hThread);
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);
    ASSERT_EQ(code, kKilledCode) << "not killed at " << step;

    // Each entry is where it was, whole and recorded, or out of reach and
    // no longer offered: its record gone, or its rest under the emptying name.
    const auto after = snapshot();
    std::size_t left = 0;
    for (const auto& id : ids_) {
      if (fs::exists(at(".velkoran-trash/" + id))) {
        EXPECT_EQ(entryOf(after, id), entryOf(before, id)) << id;
        EXPECT_TRUE(recorded(id)) << id << ": an entry outlived its record";
        ++left;
      } else {
        const bool marked = fs::exists(at(".velkoran-trash/" + id + std::string(kEmptyingSuffix)));
        EXPECT_TRUE(marked || !recorded(id)) << id << ": a record outlived its entry";
        if (marked) ++left;
      }
    }

    // The next emptying finishes what is left, and only that.
    auto emptied = emptyLocally(store_, root_, kEmptyTrash);
    ASSERT_TRUE(emptied) << emptied.error().text;
    EXPECT_EQ(*emptied, (json::Value{{"emptied", static_cast<std::int64_t>(left)}, {"kept", 1}}));
    expectOnlyTheHardLinkLeft();
  }
}

}  // namespace
}  // namespace velkoran::files
