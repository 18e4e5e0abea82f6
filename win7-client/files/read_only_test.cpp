// Read-only roots: every command that would change something below one is
// refused before the disk is touched; reading and copying out work as before.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "win7-client/files/changes_fixture_test.hpp"

namespace velkoran::files::test {
namespace {

// Runs each changing command twice with the same arguments, first while one of two roots is marked
// read-only and then with the mark taken off, so that the refusal can be put down to the mark
// alone. The fixture gives both roots some files, the table pairs an action with the root to mark
// and a function that builds its arguments, and the parameterised test plays one row. A separate
// test marks the Work root and runs commands that read it or copy out of it.
class ReadOnlyRoots : public FileChanges {
 public:
  ReadOnlyRoots() {
    fs.addFile("C:\\Work\\a.txt", "abc");
    fs.addFile("C:\\Other\\sub\\s.txt", "s");
    fs.addFile("C:\\Work\\dir\\x.txt", "x");
    fs.addFile("C:\\Other\\b.txt", "bbb");
  }

  // Finds the root by its id in the fixture's list. freshStore comes after the flag is set, so
  // that the store used next can carry it.
  void markReadOnly(const FileRoot& root, bool readOnly) {
    for (auto& granted : roots)
      if (granted.ID == root.ID) granted.ReadOnly = readOnly;
    freshStore();
  }
};

struct ChangeCase {
  std::string name;
  std::string action;
  bool workReadOnly;  // else the Other root is
  // A function, not a value: the table is built before any fixture exists, while versions and root
  // ids come from the running one.
  std::function<json::Value(ReadOnlyRoots&)> args;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* out) {
  *out << c.name;
}

json::Value versionOfA(ReadOnlyRoots& t) {
  return t.versionOf("C:\\Work\\a.txt");
}

// Shared by three rows. A move changes both ends, so it is tried with either root marked; a copy
// changes only its destination, so there only Other is marked.
json::Value workToOther(ReadOnlyRoots& t) {
  return {{"path", "a.txt"},
          {"expected_version", versionOfA(t)},
          {"destination_resource", t.other.ID},
          {"destination", "a.txt"}};
}

std::vector<ChangeCase> changeCases() {
  return {
      {"FolderMade", "file.mkdir", true,
       [](auto&) {
         return json::Value{{"path", "new"}};
       }},
      {"FileWritten", "file.write", true,
       [](auto&) {
         return merged({{"path", "new.txt"}}, chunkOf("hello"));
       }},
      {"Appended", "file.write", true,
       [](auto& t) {
         // Offset 3 is the length of "abc", so the chunk lands right at the end of the file.
         return merged({{"path", "a.txt"}, {"offset", 3}, {"expected_version", versionOfA(t)}},
                       chunkOf("d"));
       }},
      {"RenamedInside", "file.move", true,
       [](auto& t) {
         return json::Value{{"path", "a.txt"},
                            {"expected_version", versionOfA(t)},
                            {"destination_resource", t.work.ID},
                            {"destination", "renamed.txt"}};
       }},
      {"MovedOut", "file.move", true, workToOther},
      {"MovedIn", "file.move", false, workToOther},
      {"CopiedIn", "file.copy", false, workToOther},
      {"FolderCopiedIn", "file.copy", true,
       [](auto& t) {
         return json::Value{{"resource", t.other.ID},
                            {"path", "sub"},
                            {"expected_version", t.versionOf("C:\\Other\\sub")},
                            {"destination_resource", t.work.ID},
                            {"destination", "sub"}};
       }},
      {"Trashed", "file.trash", true,
       [](auto& t) {
         return json::Value{{"path", "a.txt"}, {"expected_version", versionOfA(t)}};
       }},
      {"Restored", "file.restore", true,
       [](auto&) {
         // The id is the one the test body trashes "dir" under before a root is marked.
         return json::Value{{"path", "dir"}, {"trash_id", "t-dir"}};
       }},
  };
}

class ReadOnlyChange : public ReadOnlyRoots, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ReadOnlyChange, IsRefusedBeforeAnythingIsOpenedAndRunsUnderAWritableRoot) {
  const auto& c = GetParam();
  // Done while both roots are writable, since the restore row needs an entry in the trash. It runs
  // for each row, so "dir" has left its place in all of them.
  ASSERT_TRUE(exec("file.trash",
                   {{"path", "dir"}, {"expected_version", versionOf("C:\\Work\\dir")}}, "t-dir"));
  // Built once and used for both runs; the versions in it still fit the second run because the
  // refused one changes nothing.
  const auto args = c.args(*this);
  const auto workTree = treeOf("C:\\Work");
  const auto otherTree = treeOf("C:\\Other");
  const auto trashed = journal;

  markReadOnly(c.workReadOnly ? work : other, true);
  // The setup above left its own traces; after clearing, whatever is recorded comes from the
  // refused command.
  fs.calls.clear();
  steps.clear();
  EXPECT_EQ(codeOf(exec(c.action, args)), message::kRootReadOnly);
  // The streamed text is evaluated only when the check fails, that is when there is a first call
  // to name.
  EXPECT_TRUE(fs.calls.empty()) << "opened " << fs.calls.front().path;
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(journal, trashed);
  EXPECT_EQ(treeOf("C:\\Work"), workTree);
  EXPECT_EQ(treeOf("C:\\Other"), otherTree);

  markReadOnly(c.workReadOnly ? work : other, false);
  auto done = exec(c.action, args, "local-allowed");
  EXPECT_TRUE(done) << codeOf(done);
  // Shows that steps do get recorded for this command, which gives the empty check above its
  // meaning.
  EXPECT_FALSE(steps.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryChangingCommand, ReadOnlyChange, ::testing::ValuesIn(changeCases()),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           // Becomes part of the test's name, so row names must be unique and made
                           // of letters, digits or underscores.
                           return info.param.name;
                         });

TEST_F(ReadOnlyRoots, ReadingAndCopyingOutOfAReadOnlyRootWorkAsBefore) {
  markReadOnly(work, true);
  const auto version = versionOf("C:\\Work\\a.txt");
  const struct {
    const char* action;
    json::Value args;
  } cases[] = {
      {"file.resources", json::Value::object()},
      {"file.list", {{"path", "dir"}}},
      {"file.search", {{"query", "x"}, {"recursive", true}}},
      {"file.stat", {{"path", "a.txt"}}},
      {"file.hash", {{"path", "a.txt"}, {"expected_version", version}}},
      {"file.read", {{"path", "a.txt"}, {"expected_version", version}}},
      {"file.copy",
       {{"path", "a.txt"},
        {"expected_version", version},
        {"destination_resource", other.ID},
        {"destination", "copied.txt"}}},
  };
  for (const auto& c : cases) {
    auto result = exec(c.action, c.args);
    EXPECT_TRUE(result) << c.action << ": " << codeOf(result);
  }
  EXPECT_EQ(fs.content("C:\\Other\\copied.txt"), "abc");
  EXPECT_EQ(fs.content("C:\\Work\\a.txt"), "abc");
}

}  // namespace
}  // namespace velkoran::files::test
