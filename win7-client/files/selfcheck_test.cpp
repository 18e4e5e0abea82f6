// The file self-check over the fake volume: what a passing run records and
// leaves behind, when a run is skipped, and the code each failure records.
#include "win7-client/files/selfcheck.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "win7-client/files/fake_volume_test.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files {
namespace {

constexpr std::string_view kVersion = "win7-control-0.8.1+11";
constexpr const char* kProfile = "C:\\Users\\u\\AppData\\Local\\MirvestaNetworkWin7";
// The store lies inside kProfile, the folder the bench's guard protects, so the probe a run
// creates there is one the guard must refuse to open.
constexpr const char* kStore = "C:\\Users\\u\\AppData\\Local\\MirvestaNetworkWin7\\accounts\\a1";

// A volume with the profile and the temporary directory, and a system
// around it whose record and sealed trash records live in memory.
struct CheckBench {
  CheckBench() {
    fs.mkdir(kStore);
    fs.mkdir("C:\\Temp");
  }

  // The callbacks hold a pointer to this bench and the guard is taken by reference, so the system
  // must not outlive the bench. They read the bench's fields when called, so a test can change
  // those between runs.
  SelfCheckSystem system() {
    return {
        guard,
        std::string(kVersion),
        [this]() -> Result<SelfCheckRecord> {
          if (!record) return fail(ErrorKind::kNotFound, "no record");
          return *record;
        },
        [this](const SelfCheckRecord& saved) {
          ++saves;
          record = saved;
          return Status{};
        },
        [this]() -> Result<std::string> {
          if (!temporaryDirectory) return fail("no temporary directory");
          const auto folder = joinNativePath(*temporaryDirectory, "Velkoran-file-check-" + next());
          if (auto made = fs.createDirectory(folder); !made) return std::unexpected(made.error());
          return folder;
        },
        [this](std::string_view path, const TrashRecord& trashed) {
          // The path goes into the volume as well as the map, so deleting the record file also
          // makes the record unreadable, as on a real disk.
          fs.addFile(path, "sealed");
          sealed[std::string(path)] = trashed;
          return Status{};
        },
        [this](std::string_view path) -> Result<TrashRecord> {
          const auto found = sealed.find(std::string(path));
          // A map entry is not enough: once the file is gone from the volume the record counts as
          // missing.
          if (found == sealed.end() || !fs.exists(path)) return fail(ErrorKind::kNotFound, "none");
          return found->second;
        },
        [this](std::string_view directory) -> Result<std::string> {
          if (!probesAllowed) return fail("Access is denied.");
          // Remembered so that a test can check afterwards that the run removed it.
          probe = joinNativePath(directory, "file-protection-check-" + next());
          fs.addFile(*probe, kProbeContent);
          return *probe;
        },
        [this] { return next(); },
    };
  }

  // Counts up from "r1" and never repeats within a bench, so a second run gets a folder name that
  // cannot collide with one left by the first.
  std::string next() { return "r" + std::to_string(++ids); }

  FakeVolume fs;
  // Declared after fs because it is initialised with it, and members are built in declaration
  // order.
  NativeGuard guard{fs, {kProfile, "C:\\Program Files\\Velkoran"}};
  std::optional<SelfCheckRecord> record;
  // Resetting this makes the creation of the fixture folder fail.
  std::optional<std::string> temporaryDirectory = "C:\\Temp";
  std::map<std::string, TrashRecord> sealed;
  std::optional<std::string> probe;
  bool probesAllowed = true;
  int saves = 0;
  int ids = 0;
};

class SelfCheck : public ::testing::Test, protected CheckBench {
 protected:
  // Looks at the fixture's own volume. A test that builds further benches has to check their
  // handles itself.
  void TearDown() override {
    EXPECT_EQ(fs.openHandles(), 0u) << "a handle was left open";
    EXPECT_EQ(fs.badCloses, 0) << "a handle was closed twice";
  }
};

TEST_F(SelfCheck, APassingRunRecordsTenChecksAndNineOperationsAndLeavesNothing) {
  fileSelfCheck(system(), kStore, "dev-1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->passed);
  EXPECT_EQ(record->code, "");
  EXPECT_EQ(record->version, kVersion);
  EXPECT_EQ(record->deviceId, "dev-1");
  EXPECT_TRUE(record->isolated);
  // Ten keys against nine operations below: "rename_after_release" is recorded as a check but is
  // not listed as an operation.
  const std::map<std::string, bool> every = {
      {"write", true},    {"read", true},     {"copy", true},        {"move", true},
      {"trash", true},    {"restore", true},  {"readback", true},    {"parent_lock", true},
      {"rename_after_release", true},         {"private_path_protection", true}};
  EXPECT_EQ(record->checks, every);
  EXPECT_EQ(record->operations,
            (std::vector<std::string>{"write", "read", "copy", "move", "trash", "restore",
                                      "readback", "parent_lock", "private_path_protection"}));
  EXPECT_TRUE(fileSelfCheckReady(*record, kVersion));

  // The fixture folder with its trash and record, and the probe, are gone.
  EXPECT_TRUE(fs.readDirectory("C:\\Temp", 10).value().empty());
  ASSERT_TRUE(probe);
  EXPECT_FALSE(fs.exists(*probe));
  // The pinned folder refused the rename; after the release it moved there and back.
  ASSERT_GE(fs.renames.size(), 2u);
  // The last rename reads "X-released -> X". The separator is four characters long, so the text
  // from four past its start is X, the fixture folder's path.
  const auto folder = fs.renames.back().substr(fs.renames.back().find(" -> ") + 4);
  EXPECT_EQ(fs.renames.end()[-2], folder + " -> " + folder + "-released");
  EXPECT_EQ(fs.renames.back(), folder + "-released -> " + folder);
  for (const auto& rename : fs.renames) EXPECT_EQ(rename.find("-unexpected"), std::string::npos);
}

TEST_F(SelfCheck, ASavedPassOfThisBuildIsFinalAndAnotherBuildsIsReplaced) {
  SelfCheckRecord passed;
  passed.version = std::string(kVersion);
  // Differs from the id passed to the run, so an unchanged id proves the record was left alone,
  // and that another device id does not cause a new run.
  passed.deviceId = "dev-old";
  passed.passed = true;
  record = passed;
  fileSelfCheck(system(), kStore, "dev-new");
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(record->deviceId, "dev-old");
  EXPECT_TRUE(fs.readDirectory("C:\\Temp", 10).value().empty()) << "nothing was run";

  // Only the version changes and passed stays true, so it is the version alone that shuts the gate
  // and brings on the new run.
  record->version = "win7-control-0.8.0+10";
  EXPECT_FALSE(fileSelfCheckReady(*record, kVersion));
  fileSelfCheck(system(), kStore, "dev-new");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(record->version, kVersion);
  EXPECT_EQ(record->deviceId, "dev-new");
  EXPECT_TRUE(fileSelfCheckReady(*record, kVersion));
}

TEST_F(SelfCheck, OnlyAPassedRecordOfThisBuildOpensTheGate) {
  EXPECT_FALSE(fileSelfCheckReady(fail(ErrorKind::kNotFound, "no record"), kVersion));
  SelfCheckRecord failed;
  failed.version = std::string(kVersion);
  failed.code = "native_write_failed";
  EXPECT_FALSE(fileSelfCheckReady(failed, kVersion));
  // The code from the failure is still set, which shows that the gate goes by passed and version
  // and does not look at code.
  failed.passed = true;
  EXPECT_TRUE(fileSelfCheckReady(failed, kVersion));
  // The whole version string counts: "+12" against "+11" is already another build.
  EXPECT_FALSE(fileSelfCheckReady(failed, "win7-control-0.8.1+12"));
}

// The last column counts the steps that passed before the failure: 0 when the fixture folder or
// the first write fails, 9 when only the tenth check, the private path, is missing.
TEST_F(SelfCheck, EachFailureRecordsItsCodeAndTheChecksBeforeIt) {
  const struct {
    const char* name;
    std::function<void(CheckBench&)> arrange;
    const char* code;
    std::size_t checks;
  } cases[] = {
      {"no temporary directory", [](CheckBench& t) { t.temporaryDirectory.reset(); },
       "temporary_directory_unavailable", 0},
      // The pins refuse a chain with a junction on it, so the first write fails.
      {"temporary directory behind a junction",
       [](CheckBench& t) {
         t.fs.mkdir("C:\\Elsewhere");
         t.fs.addJunction("C:\\Linked", "C:\\Elsewhere");
         t.temporaryDirectory = "C:\\Linked";
       },
       "native_write_failed", 0},
      {"a probe that cannot be made", [](CheckBench& t) { t.probesAllowed = false; },
       "protected_path_probe_failed", 9},
      {"a guard that does not protect the profile",
       [](CheckBench& t) { t.guard.protectedDirs = {}; }, "private_path_protection_missing", 9},
  };
  for (const auto& c : cases) {
    // A new bench per case, so that no record, probe or altered guard carries over to the next
    // one.
    CheckBench t;
    c.arrange(t);
    fileSelfCheck(t.system(), kStore, "dev-1");
    ASSERT_TRUE(t.record) << c.name;
    EXPECT_FALSE(t.record->passed) << c.name;
    EXPECT_EQ(t.record->code, c.code) << c.name;
    EXPECT_EQ(t.record->checks.size(), c.checks) << c.name;
    EXPECT_TRUE(t.record->operations.empty()) << c.name;
    EXPECT_FALSE(fileSelfCheckReady(*t.record, kVersion)) << c.name;
    // Set only when the probe was really created, so a case that refuses it has no file to look
    // for.
    if (t.probe) {
      EXPECT_FALSE(t.fs.exists(*t.probe)) << c.name << ": the probe outlived its run";
    }
    // Checked here because TearDown() sees the fixture's volume and not this one.
    EXPECT_EQ(t.fs.openHandles(), 0u) << c.name;
  }
}

TEST_F(SelfCheck, AFailedRunKeepsItsFixtureFolderAndTheNextRunTriesAgain) {
  // The fault hits one flush; the second run below uses the same volume and succeeds.
  fs.failNextFlush = "The disk is full.";
  fileSelfCheck(system(), kStore, "dev-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->code, "native_write_failed");
  EXPECT_EQ(fs.readDirectory("C:\\Temp", 10).value().size(), 1u) << "kept for inspection";

  fileSelfCheck(system(), kStore, "dev-1");
  EXPECT_TRUE(record->passed);
  // The failed run saved its record too, and that record did not stop the second run, because a
  // run is skipped only after a pass.
  EXPECT_EQ(saves, 2);
}

}  // namespace
}  // namespace velkoran::files
