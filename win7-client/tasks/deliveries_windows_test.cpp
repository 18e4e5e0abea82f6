/*
 * Checks the uncertainty scan and the on-disk delivery journal against real files in a temporary
 * profile. The first test is a table: each case plants one file or directory, then compares the
 * answer of anyAccountUncertainty with the expected one. Readable records are written through seal
 * and damaged ones through writeRaw, so both the content rules and the unreadable paths are
 * exercised. The second test drives the journal through listing, loading and saving.
 */
#include "win7-client/tasks/deliveries_windows.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "win7-client/storage/records.hpp"

namespace velkoran::tasks {
namespace {

namespace fs = std::filesystem;

// A fresh profile directory under the system temporary directory.
class UncertaintyTest : public ::testing::Test {
 public:  // the case table below builds its fixtures
  void SetUp() override {
    profile_ = fs::temp_directory_path() / ("uncertainty-" + storage::randomID().substr(0, 12));
    ASSERT_TRUE(storage::safeDir(profile_));
  }
  // The error-code overload keeps a failed removal from throwing out of the test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }
  void seal(const fs::path& path, const json::Value& value) {
    ASSERT_TRUE(storage::safeDir(path.parent_path()));
    ASSERT_TRUE(storage::savePrivate(path, value));
  }
  // Plain bytes skip savePrivate, so loadPrivate cannot open the file and the scan meets an
  // unreadable record.
  static void writeRaw(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A store under "accounts", as opposed to the profile directory itself; the cases use both
  // places to show that both are scanned.
  fs::path store() const { return profile_ / "accounts" / std::string(64, 'a'); }

  fs::path profile_;
};

TEST_F(UncertaintyTest, EveryStoreAndEveryUnreadableThingCounts) {
  const json::Value attempted = {{"state", "attempted"}};
  struct Case {
    const char* name;
    std::function<void(UncertaintyTest&)> setup;
    bool uncertain;
  };
  // Two cases look alike but differ on purpose: a file in place of "suspended-delivery" is
  // uncertain, while a file in place of "youtube-actions" counts as an empty journal. One level
  // deeper, a file in place of a device directory is uncertain again.
  const Case cases[] = {
      {"empty profile", [](auto&) {}, false},
      {"pending null", [](auto& t) { t.seal(t.profile_ / "pending.dpapi", nullptr); }, false},
      {"pending record",
       [](auto& t) {
         t.seal(t.store() / "pending.dpapi", {{"command_id", "x"}});
       },
       true},
      {"pending unreadable", [](auto& t) { writeRaw(t.store() / "pending.dpapi", "garbage"); },
       true},
      {"journal entry unresolved",
       [](auto& t) {
         t.seal(t.store() / "suspended-delivery" / "a.dpapi", {{"outcome", "unknown_no_replay"}});
       },
       true},
      {"journal entry resolved",
       [](auto& t) {
         t.seal(t.store() / "suspended-delivery" / "a.dpapi",
                {{"outcome", "resolved_no_replay"}, {"state", "completed"}});
       },
       false},
      {"journal entry unreadable",
       [](auto& t) { writeRaw(t.profile_ / "suspended-delivery" / "a.dpapi", "garbage"); }, true},
      {"journal not a directory",
       [](auto& t) { writeRaw(t.profile_ / "suspended-delivery", "file"); }, true},
      {"action attempted in an inactive store",
       [&](auto& t) { t.seal(t.store() / "youtube-actions" / "dev-1" / "c.dpapi", attempted); },
       true},
      {"action completed",
       [](auto& t) {
         t.seal(t.profile_ / "youtube-actions" / "dev-1" / "c.dpapi", {{"state", "completed"}});
       },
       false},
      {"action unreadable",
       [](auto& t) { writeRaw(t.profile_ / "youtube-actions" / "dev-1" / "c.dpapi", "x"); }, true},
      {"action journal holds a file for a device",
       [](auto& t) { writeRaw(t.profile_ / "youtube-actions" / "dev-1", "x"); }, true},
      {"action journal itself a file",
       [](auto& t) { writeRaw(t.profile_ / "youtube-actions", "x"); }, false},
      {"stray file in accounts", [](auto& t) { writeRaw(t.profile_ / "accounts" / "stray", "x"); },
       true},
      {"empty account store", [](auto& t) { fs::create_directories(t.store()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once for the whole test. Repeating the pair gives each
    // case its own profile, so a record planted by one case cannot decide the next.
    TearDown();
    SetUp();
    c.setup(*this);
    EXPECT_EQ(anyAccountUncertainty(profile_), c.uncertain);
  }
}

TEST_F(UncertaintyTest, JournalListsInNameOrderAndRewritesInPlace) {
  auto journal = storeDeliveryJournal(profile_);
  EXPECT_EQ(journal->names().error().kind, ErrorKind::kNotFound);

  const fs::path dir = profile_ / "suspended-delivery";
  // The later name is written first, so the expected order cannot come from creation order.
  seal(dir / "win7-b.dpapi", {{"outcome", "unknown_no_replay"}, {"extra", 1}});
  seal(dir / "win7-a.dpapi", {{"outcome", "unknown_no_replay"}});
  EXPECT_EQ(journal->names().value(), (std::vector<std::string>{"win7-a.dpapi", "win7-b.dpapi"}));

  json::Value entry = journal->load("win7-b.dpapi").value();
  // Changing one key and saving the whole value back must leave "extra" as it was.
  entry["outcome"] = "resolved_no_replay";
  ASSERT_TRUE(journal->save("win7-b.dpapi", entry));
  EXPECT_EQ(storage::loadPrivate(dir / "win7-b.dpapi").value(),
            (json::Value{{"outcome", "resolved_no_replay"}, {"extra", 1}}));
}

}  // namespace
}  // namespace velkoran::tasks
