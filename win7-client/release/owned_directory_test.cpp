/*
 * Runs the checks that need no file system on ZIP archives built in memory and on hand-written
 * inventories. A test starts from good data, changes one thing and compares the outcome with the
 * exact error text. The release is derived from an archive's bytes, while the program sizes and
 * hashes in it stay those of the good programs, so a changed program shows up at its entry. The
 * two entry tests open the archive with openZip directly, which keeps the whole-archive hash out
 * of their results.
 */
#include "win7-client/release/owned_directory.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win7-client/release/fixture_test.hpp"
#include "win7-client/release/zip_writer_test.hpp"

namespace velkoran::release {
namespace {

using namespace zip_writer;

// Just above the release's 64 KiB minimum, deflatable and not.
const std::string kClientBytes = noise(kMinProgramFileBytes + 10, 11);
// The two programs differ in length, so neither can pass for the other even by size.
const std::string kLauncherBytes = std::string(kMinProgramFileBytes + 20, 'L');

// The client is entry 0 and the launcher entry 1; the cases below change members and expect
// refusals by these indexes.
Zip goodZip() { return fixture::releaseZip(kClientBytes, kLauncherBytes); }

// Only the archive's size and hash follow the argument. The program files are described from the
// two constants, so an archive holding other program bytes still matches as a whole and fails only
// at the entry.
Release releaseFor(std::string_view archive) {
  return fixture::releaseFor(archive, kClientBytes, kLauncherBytes);
}

// The whole string must match in exact letter case. Windows would normally take
// "velkoran-win7.exe" for the same file, but here it counts as foreign, as do a longer name, a
// folder part and the empty name.
TEST(OwnedDirectory, EntryNamesAreTheThreeExactNames) {
  const struct {
    std::string_view name;
    bool owned;
  } cases[] = {
      {"VELKORAN-Win7.exe", true},   {"VELKORAN-Win7-ADMIN.exe", true},
      {"release-signed.json", true}, {"velkoran-win7.exe", false},
      {"VELKORAN-Win7.EXE", false},  {"Release-Signed.json", false},
      {"VELKORAN-Win7.exe.log", false}, {"", false},
      {"sub/VELKORAN-Win7.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ownedEntryName(c.name), c.owned) << c.name;
}

TEST(OwnedDirectory, ArchiveMustBeTheReleasedBytesAndHoldTwoEntries) {
  const std::string good = goodZip().bytes();
  const Release release = releaseFor(good);

  auto opened = openReleaseArchive(good, release);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->entries.size(), 2u);

  Zip three = goodZip();
  three.members.push_back(member("notes.txt", "x", kZipStored));
  Zip one = goodZip();
  one.members.pop_back();
  std::string flipped = good;
  // Flipping one bit keeps the length, so the size still matches and only the hash can refuse it.
  flipped[40] ^= 1;

  const struct {
    const char* what;
    std::string bytes;
    bool releasedBytes;  // checked against the good archive's release, else its own
    std::string error;
  } cases[] = {
      {"one byte short", good.substr(0, good.size() - 1), true, "archive hash mismatch"},
      {"one byte more", good + "x", true, "archive hash mismatch"},
      {"same size, other bytes", flipped, true, "archive hash mismatch"},
      {"not a ZIP: the reader's text unchanged", std::string(100, 'z'), false,
       "zip: not an archive"},
      {"a third entry", three.bytes(), false, "zip inventory"},
      {"a single entry", one.bytes(), false, "zip inventory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Checked against a release made from its own bytes, an archive passes the size and hash, so
    // the refusal has to come from opening it or from counting its entries.
    const auto result = openReleaseArchive(c.bytes, c.releasedBytes ? release : releaseFor(c.bytes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
  }
  Release otherHash = release;
  // Whatever digit the real hash begins with, this yields a different one: 'a' becomes 'b',
  // anything else becomes 'a'.
  otherHash.SHA[0] = otherHash.SHA[0] == 'a' ? 'b' : 'a';
  const auto refused = openReleaseArchive(good, otherHash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "archive hash mismatch");
}

// Each change makes the entries at `bad` unacceptable and no other.
TEST(OwnedDirectory, EntriesMustBeTheReleasedProgramFilesExactly) {
  struct Case {
    const char* what;
    std::function<void(Zip&, Release&)> change;
    std::vector<std::size_t> bad;
  };
  const Case cases[] = {
      {"wrong letter case", [](Zip& z, Release&) { z.members[0].both([](Header& h) { h.name = "VELKORAN-win7.exe"; }); }, {0}},
      {"inside a folder", [](Zip& z, Release&) { z.members[1].both([](Header& h) { h.name = "bin/VELKORAN-Win7-ADMIN.exe"; }); }, {1}},
      {"a backslash folder", [](Zip& z, Release&) { z.members[0].both([](Header& h) { h.name = "x\\VELKORAN-Win7.exe"; }); }, {0}},
      {"the envelope's name", [](Zip& z, Release&) { z.members[1].both([](Header& h) { h.name = "release-signed.json"; }); }, {1}},
      {"a program the release does not name",
       [](Zip&, Release& r) { r.Files.erase(std::string(kLauncherFile)); }, {1}},
      {"the same name twice",
       [](Zip& z, Release&) { z.members[1] = member(std::string(kClientFile), kClientBytes, kZipStored); }, {1}},
      {"a repeat in another letter case",
       [](Zip& z, Release&) {
         // Entry 0 fails because its spelling is not exact. Entry 1 is spelled correctly but fails
         // too, as it repeats entry 0 in another letter case; on a file system that ignores case
         // both would name one file.
         z.members[0].both([](Header& h) { h.name = "VELKORAN-WIN7-ADMIN.EXE"; });
       }, {0, 1}},
      {"a directory", [](Zip& z, Release&) { z.members[0].external = 0x10; }, {0}},
      {"a Unix symbolic link",
       [](Zip& z, Release&) {
         // The high byte 3 marks the entry as made on Unix, and the mode then sits in the upper 16
         // bits of the external attributes: 0120777 is a symbolic link with permissions 0777.
         z.members[1].madeBy = 3 << 8 | 20;
         z.members[1].external = 0120777u << 16;
       }, {1}},
      {"declared size below the release's",
       [](Zip&, Release& r) { r.Files[std::string(kClientFile)].Size += 1; }, {0}},
      {"declared size above the release's",
       [](Zip&, Release& r) { r.Files[std::string(kLauncherFile)].Size -= 1; }, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zip zip = goodZip();
    Release release = releaseFor(zip.bytes());
    // Runs after the release was derived, so a case can make either side disagree. The size cases
    // edit the release: adding 1 to its Size leaves the archive declaring one byte too few.
    c.change(zip, release);
    const std::string bytes = zip.bytes();
    const auto archive = openZip(bytes);
    ASSERT_TRUE(archive) << archive.error().text;
    for (std::size_t i = 0; i < archive->entries.size(); ++i) {
      const auto checked = checkReleaseEntry(*archive, i, release);
      // Entries outside `bad` must still pass. With the same name twice, for instance, the first
      // entry is accepted and only the repeat is refused.
      if (std::ranges::find(c.bad, i) != c.bad.end()) {
        ASSERT_FALSE(checked) << "entry " << i;
        EXPECT_EQ(checked.error().text, "zip entry rejected");
      } else {
        EXPECT_TRUE(checked) << "entry " << i << ": " << checked.error().text;
      }
    }
  }
}

TEST(OwnedDirectory, EntryBytesMustBeTheReleasedBytes) {
  {
    SCOPED_TRACE("a good archive reads back both programs");
    const std::string bytes = goodZip().bytes();
    const Release release = releaseFor(bytes);
    const auto archive = openZip(bytes);
    ASSERT_TRUE(archive);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto read = readReleaseEntry(*archive, i, release);
      ASSERT_TRUE(read) << read.error().text;
      // Compared inside EXPECT_TRUE so that a mismatch does not print two programs of more than 64
      // KiB each.
      EXPECT_TRUE(*read == (i == 0 ? kClientBytes : kLauncherBytes));
    }
  }
  const struct {
    const char* what;
    std::function<void(Zip&)> change;
  } cases[] = {
      // Declared size and CRC agree with the bytes; only the release's hash does not.
      {"same size, other bytes",
       [](Zip& z) {
         std::string other = kLauncherBytes;
         other[100] = 'M';
         z.members[1] = member(std::string(kLauncherFile), other, kZipDeflated);
       }},
      {"a checksum failure", [](Zip& z) { z.members[0].both([](Header& h) { h.crc ^= 1; }); }},
      {"a deflate stream that ends early",
       [](Zip& z) {
         // The member is built from the full launcher and then given a stream that inflates to one
         // byte less. The declared size still equals the release's, so only reading the data
         // reveals the shortage.
         std::string shorter = kLauncherBytes.substr(0, kLauncherBytes.size() - 1);
         Member m = member(std::string(kLauncherFile), kLauncherBytes, kZipDeflated);
         m.setData(deflateRaw(shorter));
         z.members[1] = m;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Zip zip = goodZip();
    c.change(zip);
    const std::string bytes = zip.bytes();
    const Release release = releaseFor(bytes);
    const auto archive = openZip(bytes);
    ASSERT_TRUE(archive) << archive.error().text;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      // Both entries pass the check of their declared properties, which pins the refusal below on
      // the bytes themselves.
      ASSERT_TRUE(checkReleaseEntry(*archive, i, release));
      const auto read = readReleaseEntry(*archive, i, release);
      if (!read) {
        EXPECT_EQ(read.error().text, "zip bytes changed");
        ++refused;
      }
    }
    // Exactly one entry is damaged in each case, so the other one must still read back.
    EXPECT_EQ(refused, 1u);
  }
}

TEST(OwnedDirectory, InventoryComparison) {
  const Inventory recorded = {{"VELKORAN-Win7.exe", {70000, std::string(64, 'a')}},
                              {"release-signed.json", {900, std::string(64, 'b')}}};
  const struct {
    const char* what;
    std::function<void(Inventory&)> change;
    const char* error;  // none: equal
  } cases[] = {
      {"the same", [](Inventory&) {}, nullptr},
      {"an entry more", [](Inventory& i) { i["VELKORAN-Win7-ADMIN.exe"] = {70000, std::string(64, 'c')}; },
       "old app inventory changed"},
      {"an entry fewer", [](Inventory& i) { i.erase("release-signed.json"); }, "old app inventory changed"},
      {"another entry in place of one",
       [](Inventory& i) {
         // The number of entries stays at two, so the count check passes. The size and hash are
         // those of the erased entry, which leaves the name as the only difference.
         i.erase("release-signed.json");
         i["VELKORAN-Win7-ADMIN.exe"] = {900, std::string(64, 'b')};
       },
       "old app changed"},
      {"another size", [](Inventory& i) { i["VELKORAN-Win7.exe"].Size += 1; }, "old app changed"},
      {"another hash", [](Inventory& i) { i["release-signed.json"].SHA.back() = 'c'; }, "old app changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Inventory actual = recorded;
    c.change(actual);
    // The taken inventory comes first and the recorded one second. A differing count is reported
    // before any entry is compared, hence the two error texts.
    const auto compared = compareInventory(actual, recorded);
    if (!c.error) {
      EXPECT_TRUE(compared) << compared.error().text;
    } else {
      ASSERT_FALSE(compared);
      EXPECT_EQ(compared.error().text, c.error);
    }
  }
}

TEST(OwnedDirectory, NamesBesideTheTargetExtendItsLastPart) {
  // The suffix joins the last part instead of adding a folder level, so the result is a sibling of
  // the target and a move between them stays within one parent folder.
  const std::filesystem::path target = std::filesystem::path("root") / "VELKORAN-Win7";
  EXPECT_EQ(besidePath(target, "before", "00ff"),
            std::filesystem::path("root") / "VELKORAN-Win7.before-00ff");
  EXPECT_EQ(besidePath(target, "failed", "ab"), std::filesystem::path("root") / "VELKORAN-Win7.failed-ab");
}

}  // namespace
}  // namespace velkoran::release
