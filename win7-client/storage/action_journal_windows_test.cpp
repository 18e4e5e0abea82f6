/*
 * Runs the journal against real sealed files in a temporary store, so it needs the Windows data
 * protection service. The tests cover the round trip of a record, the refusal of unsuitable ids,
 * records of the wrong shape and the scan for uncertain actions. Some files are written past
 * saveAction, directly into the directory, to produce contents that saveAction would not.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "win7-client/storage/action_journal.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::storage {
namespace {

namespace fs = std::filesystem;

// A fresh account store under the system temporary directory.
class ActionJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only chooses a name and creates nothing; the random part keeps parallel runs apart.
    store_ = fs::temp_directory_path() / ("journal-test-" + storage::randomID().substr(0, 12));
  }
  void TearDown() override {
    // With an error code, removing a store that was never created does not throw.
    std::error_code ec;
    fs::remove_all(store_, ec);
  }
  // Spelled out instead of calling journalDir, so a change of the layout on disk fails here.
  fs::path dir() const { return store_ / "youtube-actions" / "dev-1"; }
  json::Value record(const std::string& state) const {
    return {{"action_id", "a1"}, {"request_sha256", "h"}, {"state", state}};
  }

  fs::path store_;
};

TEST_F(ActionJournalTest, RoundTripUnderTheDeviceDirectory) {
  EXPECT_EQ(loadAction(store_, "dev-1", "a1").error().kind, ErrorKind::kNotFound)
      << "a record never written does not exist, even without the directory";
  // The keys are out of order on purpose: the stored text must come back sorted, with
  // "open_requested" first.
  const json::Value written = {{"state", "completed"},
                               {"url", "https://www.youtube.com/watch?v=x"},
                               {"open_requested", true},
                               {"schema", 1}};
  ASSERT_TRUE(saveAction(store_, "dev-1", "a1", written));
  EXPECT_TRUE(fs::is_regular_file(dir() / "a1.dpapi"));
  EXPECT_EQ(loadAction(store_, "dev-1", "a1").value(), written);
  EXPECT_EQ(loadAction(store_, "dev-2", "a1").error().kind, ErrorKind::kNotFound)
      << "each device has its own journal";
  EXPECT_EQ(storage::loadPrivateText(dir() / "a1.dpapi").value(),
            R"({"open_requested":true,"schema":1,"state":"completed","url":"https://www.youtube.com/watch?v=x"})")
      << "canonical text, keys in order";
}

TEST_F(ActionJournalTest, NamesThatAreNotIdentifiersAreRefused) {
  for (const auto& [device, action] : std::vector<std::pair<std::string, std::string>>{
           {"..", "a1"}, {"dev-1", ".."}, {"dev-1", "a/b"}, {"", "a1"}, {"dev-1", "a.b"}}) {
    EXPECT_FALSE(saveAction(store_, device, action, record("completed")))
        << device << " " << action;
    const auto loaded = loadAction(store_, device, action);
    ASSERT_FALSE(loaded);
    // A refused name must not look like a missing record, because recall takes kNotFound to mean
    // the action was never seen.
    EXPECT_NE(loaded.error().kind, ErrorKind::kNotFound) << device << " " << action;
  }
  // The refusals came before any directory was created.
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(ActionJournalTest, ARecordThatIsNotATableCannotBeRead) {
  // Goes around saveAction to seal a valid JSON array, which unseals and parses but is not a
  // table.
  ASSERT_TRUE(storage::savePrivate(dir() / "a1.dpapi", json::Value::array()));
  const auto loaded = loadAction(store_, "dev-1", "a1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::kFailure);
}

TEST_F(ActionJournalTest, UncertainEntries) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    bool uncertain;
  };
  // The assertion returns from this lambda only, so the case still goes on to its check.
  const auto save = [this](const std::string& id, const json::Value& value) {
    ASSERT_TRUE(saveAction(store_, "dev-1", id, value));
  };
  const auto plainFile = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  const std::vector<Case> cases = {
      {"no journal directory", [](const fs::path&) {}, false},
      {"empty directory", [](const fs::path& d) { fs::create_directories(d); }, false},
      {"completed and failed records",
       [&](const fs::path&) {
         save("a1", record("completed"));
         save("a2", record("failed"));
       },
       false},
      {"a record left attempted",
       [&](const fs::path&) {
         save("a1", record("completed"));
         save("a2", record("attempted"));
       },
       true},
      {"a record without a state", [&](const fs::path&) { save("a1", {{"x", 1}}); }, true},
      {"a subdirectory",
       [&](const fs::path& d) {
         // The settled record alone would give false, so the subdirectory must be what makes the
         // result true.
         save("a1", record("completed"));
         fs::create_directories(d / "sub");
       },
       true},
      {"a file that is not a record",
       [&](const fs::path& d) {
         save("a1", record("completed"));
         plainFile(d / "notes.txt", "hello");
       },
       true},
      {"an unreadable record",
       [&](const fs::path& d) {
         fs::create_directories(d);
         // The extension is right, so the scan gets as far as unsealing, and that fails.
         plainFile(d / "a1.dpapi", "not a sealed blob");
       },
       true},
      {"the journal path is a file",
       [&](const fs::path& d) {
         // Creates only the parent, leaving the journal's own path free to become a file.
         fs::create_directories(d.parent_path());
         plainFile(d, "x");
       },
       true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the records of the case before; an "attempted" a2 left behind would make later cases
    // true.
    fs::remove_all(store_, ec);
    c.arrange(dir());
    EXPECT_EQ(uncertainAction(store_, "dev-1"), c.uncertain) << c.name;
    // Nothing is ever written for dev-2, so its missing directory must give false whatever dev-1
    // holds.
    EXPECT_FALSE(uncertainAction(store_, "dev-2")) << c.name << ": another device's journal";
  }
}

}  // namespace
}  // namespace velkoran::storage
