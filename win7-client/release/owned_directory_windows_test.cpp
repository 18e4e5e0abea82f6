/*
 * Exercises, with real files under a new temporary folder, how a release is unpacked, checked,
 * swapped in for an installed program and rolled back. The fixture provides three sibling paths,
 * for the installed program, the unpacked candidate and the backup, and the tests fill them with
 * an old program and a release that differ in size and bytes. Order matters: a candidate must be
 * extracted before a swap, and a rollback needs the backup that a swap left. Failures are provoked
 * either by a handle that blocks a folder's rename or by a Renames object that refuses chosen
 * moves. After a refusal the tests check the error and also what is left on disk.
 */
#include "win7-client/release/owned_directory.hpp"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "win7-client/base/handles_windows.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/release/fixture_test.hpp"
#include "win7-client/release/zip_writer_test.hpp"

namespace velkoran::release {
namespace {

namespace fs = std::filesystem;
using namespace zip_writer;
using fixture::contents;
using fixture::fileOf;
using fixture::namesIn;
using fixture::put;

// Just above the release's 64 KiB minimum, so that the tests stay fast.
const std::string kOldClient = noise(kMinProgramFileBytes + 1, 1);
const std::string kEnvelope = R"({"payload":"","signature":""})";
// Nine bytes longer than the old client and made from another seed, so neither size nor hash lets
// one pass for the other.
const std::string kNewClient = noise(kMinProgramFileBytes + 10, 2);
// Every byte is 'L', so a test that sets any one position to 'M' is certain to change the content
// while keeping the size.
const std::string kNewLauncher = std::string(kMinProgramFileBytes + 20, 'L');

// The client is member 0 and the launcher member 1; the bad-archive cases replace and rename
// members by these positions.
Zip goodZip() { return fixture::releaseZip(kNewClient, kNewLauncher); }

// Takes the archive's own bytes but always describes the good programs. An archive with altered
// contents therefore still matches its archive hash, and the fault has to be found further in.
Release releaseFor(std::string_view archive) {
  return fixture::releaseFor(archive, kNewClient, kNewLauncher);
}

// A HANDLE on a folder that does not share delete, which refuses its rename.
base::UniqueFile holdWithoutDeleteSharing(const fs::path& path) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Read and write stay shared so
  // that the code under test can still read the files inside while the handle is open. The caller
  // keeps the result in a local for as long as the rename must fail.
  return base::UniqueFile(CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

using Move = std::pair<fs::path, fs::path>;

// Every rename goes to Windows but the refused ones, named by their paths;
// each one asked for is noted, refused or not.
class RefusingRenames final : public Renames {
 public:
  // Each pair is matched on both ends, so refusing backup to target still lets target move to
  // backup.
  explicit RefusingRenames(std::vector<Move> refused) : refused_(std::move(refused)) {}
  // Builds the error text from the last path components alone. It is static so that a case table
  // can state the expected text before any object exists.
  static std::string refusal(const fs::path& from, const fs::path& to) {
    return "refused " + from.filename().string() + " to " + to.filename().string();
  }
  Status move(const fs::path& from, const fs::path& to) override {
    // Noted before the decision, so that refused attempts keep their place in the sequence the
    // tests compare.
    asked.emplace_back(from, to);
    // Path equality compares the spelling and does not look at the disk, so the refused paths must
    // be written just as the swap code passes them. An entry is not used up: the same move is
    // refused again if it is retried.
    if (std::ranges::find(refused_, Move{from, to}) != refused_.end())
      return failWith(refusal(from, to));
    return windowsRenames().move(from, to);
  }
  std::vector<Move> asked;

 private:
  std::vector<Move> refused_;
};

// The members are public because the case tables hold lambdas that take a const OwnedOnWine& and
// reach its paths; protected members would not be accessible through a base reference there.
class OwnedOnWine : public ::testing::Test {
 public:
  // Only the root folder is created here. The target, candidate and backup are just paths, so each
  // test starts with none of them on disk. archive_ has to be filled before release_, which is
  // computed from it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("owned-" + storage::randomID().substr(0, 12));
    ASSERT_TRUE(fs::create_directory(root_));
    target_ = root_ / "VELKORAN-Win7";
    candidate_ = root_ / "VelkoranWin7-job-candidate";
    // A fixed ID makes the backup's path known in advance, so a test can block it, fill it or look
    // for it.
    backup_ = besidePath(target_, "before", "0123456789abcdef0123456789abcdef");
    archive_ = goodZip().bytes();
    release_ = releaseFor(archive_);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed cleanup here instead of throwing out of
    // TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The installed old program: client and envelope, no launcher.
  Inventory installOld() {
    fs::create_directory(target_);
    put(target_ / kClientFile, kOldClient);
    put(target_ / kEnvelopeFile, kEnvelope);
    // Computed from the constants and not read back from disk, so it is an independent expectation
    // for verifyInventory and comes out the same on every call.
    return {{std::string(kClientFile), fileOf(kOldClient)},
            {std::string(kEnvelopeFile), fileOf(kEnvelope)}};
  }
  // The candidate folder must not exist yet, so loops remove it first. A failed ASSERT leaves only
  // this helper; the calling test carries on with the failure recorded.
  void extractCandidate() {
    const auto ok = extractRelease(archive_, candidate_, release_);
    ASSERT_TRUE(ok) << ok.error().text;
  }
  std::vector<std::string> rootNames() { return namesIn(root_); }

  fs::path root_, target_, candidate_, backup_;
  std::string archive_;
  Release release_;
};

TEST_F(OwnedOnWine, ReadBoundedCheckRegularAndWriteFresh) {
  const fs::path file = root_ / "f.bin";
  ASSERT_TRUE(writeFresh(file, "12345"));
  EXPECT_EQ(contents(file), "12345");

  // Fresh means that an existing file is refused, not overwritten or truncated, and the first
  // contents must survive the attempt.
  const auto again = writeFresh(file, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kExists);
  EXPECT_EQ(contents(file), "12345");
  // A missing parent folder is an error too; it is not created on the way.
  EXPECT_FALSE(writeFresh(root_ / "missing" / "f.bin", "x"));

  // The limit is inclusive: five bytes pass with a limit of 5 and are refused below with a limit
  // of 4.
  const auto exact = readBounded(file, 5);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(*exact, "12345");
  const auto empty = root_ / "empty.bin";
  ASSERT_TRUE(writeFresh(empty, ""));
  // Zero bytes within a limit of zero is a success. The fallback "x" makes an error differ from
  // the expected empty string.
  EXPECT_EQ(readBounded(empty, 0).value_or("x"), "");
  // Over the limit, missing, or a folder: one message.
  const std::vector<std::pair<fs::path, std::size_t>> refused = {
      {file, 4}, {root_ / "none", 9}, {root_, 9}};
  for (const auto& [path, limit] : refused) {
    const auto read = readBounded(path, limit);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().text, "file too large");
  }

  EXPECT_TRUE(checkRegular(file));
  // NUL is the Windows null device, tried both as a device path and as a bare name: a name that
  // can be opened is not enough, it has to be a file.
  for (const fs::path& path : {root_, root_ / "none", fs::path(L"\\\\.\\NUL"), fs::path(L"NUL")}) {
    const auto checked = checkRegular(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().text, "regular file required");
  }
}

TEST_F(OwnedOnWine, AGoodArchiveIsExtractedAndVerified) {
  extractCandidate();
  // '-' sorts before '.', which puts the ADMIN program first.
  EXPECT_EQ(namesIn(candidate_), (std::vector<std::string>{"VELKORAN-Win7-ADMIN.exe", "VELKORAN-Win7.exe"}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print more than 64 KiB of program
  // bytes.
  EXPECT_TRUE(contents(candidate_ / kClientFile) == kNewClient);
  EXPECT_TRUE(contents(candidate_ / kLauncherFile) == kNewLauncher);
  EXPECT_TRUE(verifyPair(candidate_, release_));
  // The root holds the candidate alone, so extraction left no temporary file or folder beside it.
  EXPECT_EQ(rootNames(), std::vector<std::string>{candidate_.filename().string()});

  // The destination must not exist: what is there stays untouched.
  const auto twice = extractRelease(archive_, candidate_, release_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::kExists);
  EXPECT_EQ(namesIn(candidate_).size(), 2u);
}

TEST_F(OwnedOnWine, VerifyPairRereadsEachReleasedFile) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* error;
  } cases[] = {
      {"a byte changed",
       [](const fs::path& d) {
         std::string bytes = kNewLauncher;
         // The size stays the same, so only rereading and hashing the bytes can reveal this
         // change.
         bytes[7] = 'M';
         put(d / kLauncherFile, bytes);
       },
       "app bytes changed"},
      {"one byte longer", [](const fs::path& d) { put(d / kClientFile, kNewClient + "x"); },
       "app bytes changed"},
      {"removed", [](const fs::path& d) { fs::remove(d / kLauncherFile); }, "regular file required"},
      {"a folder in its place",
       [](const fs::path& d) {
         fs::remove(d / kClientFile);
         fs::create_directory(d / kClientFile);
       },
       "regular file required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Extraction refuses an existing destination, so the folder damaged by the previous case has
    // to go first.
    fs::remove_all(candidate_);
    extractCandidate();
    c.change(candidate_);
    const auto verified = verifyPair(candidate_, release_);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text, c.error);
  }
}

// Two stages show in the expectations. Faults in the archive hash, the inventory or the entry
// names are found before the destination is created. Wrong contents are found entry by entry, so
// the folder then exists with the entries already accepted: the client when the second entry is
// wrong, nothing when the first is.
TEST_F(OwnedOnWine, BadArchivesAreRefusedAndWriteAtMostTheEntriesBeforeTheFault) {
  struct Case {
    const char* what;
    std::function<void(Zip&)> changeZip;
    std::function<void(Release&)> changeRelease;  // after the release of the changed archive
    const char* error;
    bool created;
    std::vector<std::string> written;
  };
  // member() recomputes the CRC and sizes for the new bytes, so the ZIP is consistent in itself
  // and only the file hash in the release can expose the swap.
  const auto otherLauncher = [](Zip& z) {
    std::string other = kNewLauncher;
    other[500] = 'M';
    z.members[1] = member(std::string(kLauncherFile), other, kZipDeflated);
  };
  // A null function means that side is left alone. The hash case replaces the last digit with one
  // sure to differ, '0' becoming '1' and anything else '0'. A Size off by one is reported with the
  // same text as a wrong hash.
  const Case cases[] = {
      {"a third entry", [](Zip& z) { z.members.push_back(member("readme.txt", "hi", kZipStored)); },
       nullptr, "zip inventory", false, {}},
      {"archive hash mismatch", nullptr, [](Release& r) { r.SHA.back() = r.SHA.back() == '0' ? '1' : '0'; },
       "archive hash mismatch", false, {}},
      {"archive size mismatch", nullptr, [](Release& r) { r.Size += 1; }, "archive hash mismatch",
       false, {}},
      {"a program inside a folder",
       [](Zip& z) { z.members[1].both([](Header& h) { h.name = "bin/VELKORAN-Win7-ADMIN.exe"; }); },
       nullptr, "zip entry rejected", false, {}},
      {"wrong letter case",
       [](Zip& z) { z.members[0].both([](Header& h) { h.name = "velkoran-win7.exe"; }); }, nullptr,
       "zip entry rejected", false, {}},
      // The release keeps the hashes of the good programs.
      {"right size, other bytes in the second entry", otherLauncher, nullptr, "zip bytes changed",
       true, {"VELKORAN-Win7.exe"}},
      {"right size, other bytes in the first entry",
       [](Zip& z) {
         std::string other = kNewClient;
         // Flipping the lowest bit always changes the byte, whatever the noise put there.
         other[0] ^= 1;
         z.members[0] = member(std::string(kClientFile), other, kZipStored);
       },
       nullptr, "zip bytes changed", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(candidate_);
    Zip zip = goodZip();
    if (c.changeZip) c.changeZip(zip);
    const std::string bytes = zip.bytes();
    // Made from the changed archive, so that a ZIP fault is not masked by an archive hash
    // mismatch; changeRelease then spoils the release on purpose.
    Release release = releaseFor(bytes);
    if (c.changeRelease) c.changeRelease(release);
    const auto extracted = extractRelease(bytes, candidate_, release);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().text, c.error);
    // An assertion, because the names are listed next and that makes sense only if the folder's
    // presence is as expected.
    ASSERT_EQ(fs::exists(candidate_), c.created);
    if (c.created) {
      EXPECT_EQ(namesIn(candidate_), c.written);
    }
    // Nothing beside the destination either.
    EXPECT_EQ(rootNames().size(), c.created ? 1u : 0u);
  }
}

TEST_F(OwnedOnWine, InventoryOfAnOwnedDirectory) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* error;  // none: accepted
    // Compared only when the directory is accepted; refused cases carry 0.
    std::size_t entries;
  };
  const auto client = [](const fs::path& d) { put(d / kClientFile, kOldClient); };
  const auto all = [&](const fs::path& d) {
    client(d);
    put(d / kLauncherFile, kNewLauncher);
    put(d / kEnvelopeFile, kEnvelope);
  };
  // Shared by the stray file, the subdirectory and the wrong letter case. The table keeps pointers
  // into this string, so it must be declared before the table and outlive it.
  const std::string foreign =
      "В папке клиента есть посторонние файлы; автоматическое обновление остановлено";
  const Case cases[] = {
      {"the client alone", client, nullptr, 1},
      {"all three files", all, nullptr, 3},
      {"a log file beside them",
       [&](const fs::path& d) {
         all(d);
         put(d / "client.log", "log");
       },
       foreign.c_str(), 0},
      {"a subdirectory",
       [&](const fs::path& d) {
         client(d);
         fs::create_directory(d / "logs");
       },
       foreign.c_str(), 0},
      {"a known name in another letter case",
       [&](const fs::path& d) {
         // Starts from the client alone. With the envelope already there, a file system that
         // ignores case would write into that file and keep its old name, and the case would test
         // nothing.
         client(d);
         put(d / "Release-Signed.json", kEnvelope);
       },
       foreign.c_str(), 0},
      {"a folder under a known name",
       [&](const fs::path& d) {
         client(d);
         fs::create_directory(d / kEnvelopeFile);
       },
       "regular file required", 0},
      {"client missing",
       [&](const fs::path& d) {
         put(d / kLauncherFile, kNewLauncher);
         put(d / kEnvelopeFile, kEnvelope);
       },
       "installed client missing", 0},
      {"empty", [](const fs::path&) {}, "installed client missing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::create_directory(target_);
    c.make(target_);
    const auto inventory = inventoryOwnDirectory(target_);
    if (!c.error) {
      ASSERT_TRUE(inventory) << inventory.error().text;
      EXPECT_EQ(inventory->size(), c.entries);
      // The count alone could hide a wrong entry, so the client's recorded size and hash are
      // compared with those of the bytes written.
      const ReleaseFile& got = inventory->at(std::string(kClientFile));
      EXPECT_EQ(got.Size, fileOf(kOldClient).Size);
      EXPECT_EQ(got.SHA, fileOf(kOldClient).SHA);
    } else {
      ASSERT_FALSE(inventory);
      EXPECT_EQ(inventory.error().text, c.error);
    }
  }
  // An absent folder is told apart by its error kind, while an existing but empty one is reported
  // as a missing client.
  const auto missing = inventoryOwnDirectory(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST_F(OwnedOnWine, VerifyInventoryComparesWithTheRecordedOne) {
  const Inventory old = installOld();
  EXPECT_TRUE(verifyInventory(target_, old));
  // Two errors are kept apart: the same set of names with other bytes gives "old app changed",
  // while a name added or lost gives "old app inventory changed". The new client bytes keep the
  // old size, so the hash has to catch them.
  const struct {
    const char* what;
    std::function<void()> change;
    const char* error;
  } cases[] = {
      {"a byte of the client", [&] { put(target_ / kClientFile, noise(kOldClient.size(), 99)); },
       "old app changed"},
      {"a file more", [&] { put(target_ / kLauncherFile, kNewLauncher); }, "old app inventory changed"},
      {"a foreign file", [&] { put(target_ / "x.log", ""); }, "old app inventory changed"},
      {"the client gone", [&] { fs::remove(target_ / kClientFile); }, "old app inventory changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    // The returned inventory can be dropped, since it equals the one recorded before the loop.
    installOld();
    c.change();
    const auto verified = verifyInventory(target_, old);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text, c.error);
  }
}

TEST_F(OwnedOnWine, SwapPutsTheCandidateInPlaceAndKeepsTheOldAsBackup) {
  const Inventory old = installOld();
  extractCandidate();
  const auto swapped = swapOwned(target_, candidate_, backup_, old, release_);
  ASSERT_TRUE(swapped) << swapped.error().text;
  EXPECT_TRUE(verifyPair(target_, release_));
  // The old folder held an envelope and the release has none. Two files therefore show that the
  // folder was replaced as a whole and not merged.
  EXPECT_EQ(namesIn(target_).size(), 2u);
  EXPECT_TRUE(verifyInventory(backup_, old));
  EXPECT_FALSE(fs::exists(candidate_));
}

TEST_F(OwnedOnWine, SwapRefusalsMoveNothing) {
  const struct {
    const char* what;
    // The test object comes in as a parameter, so the lambdas need no capture and use the paths of
    // the running test.
    std::function<void(const OwnedOnWine&)> arrange;
    const char* error;
  } cases[] = {
      {"a backup folder of that name", [](const OwnedOnWine& t) { fs::create_directory(t.backup_); },
       "backup already exists"},
      {"a file of the backup's name", [](const OwnedOnWine& t) { put(t.backup_, "x"); },
       "backup already exists"},
      {"the installed program changed", [](const OwnedOnWine& t) { put(t.target_ / "x.log", ""); },
       "old app inventory changed"},
      {"the candidate not the release",
       [](const OwnedOnWine& t) { put(t.candidate_ / kClientFile, noise(kNewClient.size(), 5)); },
       "app bytes changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {target_, candidate_, backup_}) fs::remove_all(p);
    const Inventory old = installOld();
    extractCandidate();
    c.arrange(*this);
    // Taken after arrange, which may itself have created the backup, so that any difference later
    // comes from the swap.
    const auto before = rootNames();
    const auto swapped = swapOwned(target_, candidate_, backup_, old, release_);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().text, c.error);
    EXPECT_EQ(rootNames(), before);
  }
}

TEST_F(OwnedOnWine, ACandidateThatCannotMoveInPutsTheOldProgramBack) {
  const Inventory old = installOld();
  extractCandidate();
  // The candidate can still be read and verified, so the swap gets past its checks and moves the
  // old program to the backup. Only then does moving the candidate in fail, which forces the way
  // back.
  const auto held = holdWithoutDeleteSharing(candidate_);
  ASSERT_TRUE(held.valid()) << GetLastError();
  const auto swapped = swapOwned(target_, candidate_, backup_, old, release_);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().text.starts_with("rename ")) << swapped.error().text;
  // The reported error must name the candidate: it tells of the move that failed, not of the
  // restoring one that followed.
  EXPECT_NE(swapped.error().text.find(candidate_.filename().string()), std::string::npos);
  EXPECT_TRUE(verifyInventory(target_, old));
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(verifyPair(candidate_, release_));
}

TEST_F(OwnedOnWine, RollbackPutsTheBackupBackAndKeepsWhatStoodAside) {
  const Inventory old = installOld();
  extractCandidate();
  // Rollback starts from the state a finished swap leaves: the release in the target and the old
  // program in the backup.
  ASSERT_TRUE(swapOwned(target_, candidate_, backup_, old, release_));
  const auto rolled = rollbackOwned(target_, backup_, old, release_);
  ASSERT_TRUE(rolled) << rolled.error().text;
  EXPECT_TRUE(verifyInventory(target_, old));
  EXPECT_FALSE(fs::exists(backup_));
  // The release stands aside under target.failed-<48 hex digits>.
  std::vector<fs::path> failed;
  // The suffix is random, so the folder has to be found by its prefix; exactly one may exist.
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().starts_with("VELKORAN-Win7.failed-")) failed.push_back(e.path());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].filename().string().size(), std::string("VELKORAN-Win7.failed-").size() + 48);
  EXPECT_TRUE(verifyPair(failed[0], release_));
}

TEST_F(OwnedOnWine, RollbackRefusalsMoveNothing) {
  const struct {
    const char* what;
    std::function<void(const OwnedOnWine&)> arrange;
    const char* error;
  } cases[] = {
      {"the backup changed since the swap",
       [](const OwnedOnWine& t) { put(t.backup_ / kClientFile, noise(kOldClient.size(), 42)); },
       "old app changed"},
      {"the backup has a file more",
       [](const OwnedOnWine& t) { put(t.backup_ / kLauncherFile, kNewLauncher); },
       "old app inventory changed"},
      {"what stands in place is not the release",
       [](const OwnedOnWine& t) { fs::remove(t.target_ / kLauncherFile); }, "regular file required"},
  };
  // Both sides are checked before anything moves: the backup against the old inventory and the
  // target against the release. Each case spoils one of them after a good swap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {target_, candidate_, backup_}) fs::remove_all(p);
    const Inventory old = installOld();
    extractCandidate();
    ASSERT_TRUE(swapOwned(target_, candidate_, backup_, old, release_));
    c.arrange(*this);
    const auto before = rootNames();
    const auto rolled = rollbackOwned(target_, backup_, old, release_);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().text, c.error);
    EXPECT_EQ(rootNames(), before);
  }
}

TEST_F(OwnedOnWine, ABackupThatCannotMoveBackLeavesTheReleaseInPlace) {
  const Inventory old = installOld();
  extractCandidate();
  ASSERT_TRUE(swapOwned(target_, candidate_, backup_, old, release_));
  // The release is moved aside first, then the held backup refuses to move in, so the release has
  // to be moved back.
  const auto held = holdWithoutDeleteSharing(backup_);
  ASSERT_TRUE(held.valid()) << GetLastError();
  const auto rolled = rollbackOwned(target_, backup_, old, release_);
  ASSERT_FALSE(rolled);
  EXPECT_TRUE(rolled.error().text.starts_with("rename ")) << rolled.error().text;
  EXPECT_TRUE(verifyPair(target_, release_));
  EXPECT_TRUE(verifyInventory(backup_, old));
  // Listing both names also rules out a leftover folder with the failed prefix.
  EXPECT_EQ(rootNames(), (std::vector<std::string>{target_.filename().string(), backup_.filename().string()}));
}

// Also the second rename of a failed swap, which a held handle cannot refuse
// without refusing the first. Folders go by role, "failed" being
// target.failed-<random id>.
TEST_F(OwnedOnWine, RefusedRenamesPutBackWhatTheyCanAndKeepTheBackupForReview) {
  using Roles = std::vector<std::pair<std::string, std::string>>;
  const std::map<std::string, fs::path> paths = {
      {"target", target_}, {"candidate", candidate_}, {"backup", backup_}};
  // Turns a path into its role so that sequences can be compared despite the random failed name.
  // An unknown path is returned whole, which makes the mismatch readable in the test output.
  const auto roleOf = [&](const fs::path& path) -> std::string {
    for (const auto& [role, at] : paths)
      if (path == at) return role;
    const bool failed = path.parent_path() == root_ &&
                        path.filename().string().starts_with("VELKORAN-Win7.failed-");
    return failed ? "failed" : path.string();
  };
  // In the first case the old program has gone to the backup and both moves into the target are
  // refused, so no target is left and the review message replaces the rename error. In the other
  // two a single move is refused, the restoring move succeeds, and the text of that first refusal
  // is what the caller gets.
  const struct {
    const char* what;
    bool rollback;  // after a good swap; otherwise the swap itself
    Roles refused;
    std::string error;
    Roles asked;
    // The roles whose folders must hold the complete old program and the complete release at the
    // end; neither may be lost, whatever was refused.
    std::string oldAt, releaseAt;
    std::vector<std::string> left;  // what the root folder holds afterwards
  } cases[] = {
      {"swap: neither the candidate nor the backup moves to the target", false,
       {{"candidate", "target"}, {"backup", "target"}}, std::string(message::kSwapNeedsReview),
       {{"target", "backup"}, {"candidate", "target"}, {"backup", "target"}}, "backup",
       "candidate", {"backup", "candidate"}},
      {"swap: the candidate does not move to the target", false, {{"candidate", "target"}},
       RefusingRenames::refusal(candidate_, target_),
       {{"target", "backup"}, {"candidate", "target"}, {"backup", "target"}}, "target",
       "candidate", {"candidate", "target"}},
      {"rollback: the backup does not move to the target", true, {{"backup", "target"}},
       RefusingRenames::refusal(backup_, target_),
       {{"target", "failed"}, {"backup", "target"}, {"failed", "target"}}, "backup", "target",
       {"backup", "target"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directory(root_);
    const Inventory old = installOld();
    extractCandidate();
    std::vector<Move> refused;
    // Roles become full paths here because RefusingRenames compares whole paths.
    for (const auto& [from, to] : c.refused) refused.emplace_back(paths.at(from), paths.at(to));
    RefusingRenames renames(std::move(refused));
    if (c.rollback) {
      // This preparing swap is not given the refusing object, so its moves are neither refused nor
      // noted, and asked holds the rollback's moves alone.
      ASSERT_TRUE(swapOwned(target_, candidate_, backup_, old, release_));
    }
    const auto result = c.rollback
                            ? rollbackOwned(target_, backup_, old, release_, renames)
                            : swapOwned(target_, candidate_, backup_, old, release_, renames);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    Roles asked;
    for (const auto& [from, to] : renames.asked) asked.emplace_back(roleOf(from), roleOf(to));
    EXPECT_EQ(asked, c.asked);
    // Exactly the files each held, nothing more.
    EXPECT_TRUE(verifyInventory(paths.at(c.oldAt), old));
    // Checked as an inventory, so an extra file in the release folder would fail as well as a
    // changed one.
    EXPECT_TRUE(verifyInventory(paths.at(c.releaseAt), release_.Files));
    std::vector<std::string> left;
    for (const std::string& role : c.left) left.push_back(paths.at(role).filename().string());
    // The table lists roles, whose order is not that of the real names: "candidate" comes before
    // "target", yet "VELKORAN-Win7" sorts before "VelkoranWin7-job-candidate" because 'E' precedes
    // 'e'.
    std::ranges::sort(left);
    EXPECT_EQ(rootNames(), left);
  }
}

}  // namespace
}  // namespace velkoran::release
