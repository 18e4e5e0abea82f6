/*
 * Checks openZip and readEntry against archives that are mostly built in memory and then altered
 * one detail at a time. Structural faults are expected from openZip, while faults in the content
 * pass it and show up in readEntry; the tables are split along that line. Most refusals are
 * compared by their exact text, so a case also tells which check refused it. The last tests cut or
 * change an archive at each byte and accept any failure whose text has the common prefix. Because
 * an opened archive borrows its bytes, each test keeps them in a named string for as long as the
 * archive is used.
 */
#include "win7-client/release/zip_archive.hpp"

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "win7-client/release/zip_writer_test.hpp"

namespace velkoran::release {
namespace {

using namespace zip_writer;

// Repetitive on purpose: the 3000 lines come to 97'890 bytes, and the first test expects them to
// deflate to less than a quarter.
std::string adminText() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "administrator launcher line " + std::to_string(i) + "\n";
  return text;
}

// The shape of a release: a stored program and a deflated one.
Zip release() {
  // 70000 does not fit in 16 bits, so the sizes use the upper half of their 32-bit fields too.
  return zipOf({member("VELKORAN-Win7.exe", noise(70000, 7), kZipStored),
                member("VELKORAN-Win7-ADMIN.exe", adminText(), kZipDeflated)});
}

// The same shape, small enough to cut at every byte.
Zip small() {
  return zipOf({member("a.exe", "stored bytes", kZipStored),
                member("b.exe", std::string(300, 'b') + "end", kZipDeflated)});
}

std::vector<std::string> namesOf(const ZipArchive& archive) {
  std::vector<std::string> names;
  for (const ZipEntry& e : archive.entries) names.push_back(e.name);
  return names;
}

// Every entry reads back its own bytes, with a limit of exactly its size.
void expectReadsBack(const Zip& zip) {
  // Has to outlive `archive`, which holds a view of it; passing zip.bytes() straight to openZip
  // would leave that view dangling.
  const std::string bytes = zip.bytes();
  const auto archive = openZip(bytes);
  ASSERT_TRUE(archive) << archive.error().text;
  // A fatal assertion returns from this helper alone, not from the test that called it. It stops
  // the loop below from indexing entries that do not exist.
  ASSERT_EQ(archive->entries.size(), zip.members.size());
  for (std::size_t i = 0; i < zip.members.size(); ++i) {
    // The limit equals the size, so this also shows that the limit is inclusive.
    const auto read = readEntry(*archive, i, zip.members[i].plain.size());
    ASSERT_TRUE(read) << i << ": " << read.error().text;
    EXPECT_TRUE(*read == zip.members[i].plain) << "entry " << i;
  }
}

// Checks the reported fields against the members they were built from, then the contents, then the
// two refusals that depend on readEntry's arguments and not on the archive.
TEST(ZipArchive, ReadsAReleaseBackExactly) {
  const Zip zip = release();
  const std::string bytes = zip.bytes();
  const auto archive = openZip(bytes);
  ASSERT_TRUE(archive) << archive.error().text;
  ASSERT_EQ(archive->entries.size(), 2u);

  const ZipEntry& stored = archive->entries[0];
  EXPECT_EQ(stored.name, "VELKORAN-Win7.exe");
  EXPECT_EQ(stored.method, kZipStored);
  EXPECT_EQ(stored.size, 70000u);
  EXPECT_EQ(stored.compressedSize, 70000u);
  EXPECT_EQ(stored.localHeaderOffset, 0u);
  EXPECT_EQ(stored.crc32, crcOf(zip.members[0].plain));
  EXPECT_TRUE(stored.regularFile);

  const ZipEntry& deflated = archive->entries[1];
  EXPECT_EQ(deflated.name, "VELKORAN-Win7-ADMIN.exe");
  EXPECT_EQ(deflated.method, kZipDeflated);
  EXPECT_EQ(deflated.size, zip.members[1].plain.size());
  EXPECT_LT(deflated.compressedSize, deflated.size / 4);
  // Local records follow each other without a gap, so the second header starts where the first
  // record, data included, ends.
  EXPECT_EQ(deflated.localHeaderOffset, localRecord(zip.members[0]).size());
  EXPECT_TRUE(deflated.regularFile);

  expectReadsBack(zip);

  for (std::size_t i = 0; i < 2; ++i) {
    // One byte under the declared size is the closest limit that has to be refused.
    const auto refused = readEntry(*archive, i, archive->entries[i].size - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "zip: entry too large");
  }
  // With two entries, 2 is the first index out of range.
  const auto missing = readEntry(*archive, 2, 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "zip: no such entry");
}

// Written by Info-ZIP 3.0 (zip -0, then zip -9: Unix modes, the deflate level
// flag, extra fields of other lengths in the local headers) and by Python's
// zipfile, from files of numbered lines.
TEST(ZipArchive, ReadsArchivesOfCommonWriters) {
  // Rebuilds the text that the test archives contain, so the words, the count of 400 and the line
  // format have to match the files packed in them.
  const auto lines = [](const std::string& word) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += word + " " + std::to_string(i) + "\n";
    return text;
  };
  const std::string client = lines("client"), admin = lines("launcher");
  // Info-ZIP's zip with its extra fields and without them (-X), Python's zipfile.
  for (const char* file : {"infozip.zip", "infozip-X.zip", "python.zip"}) {
    SCOPED_TRACE(file);
    std::ifstream in(std::string(VELKORAN_TESTDATA_DIR) + "/" + file, std::ios::binary);
    // Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that
    // cannot be opened gives an empty string, which openZip refuses, so the test fails rather than
    // passing on nothing.
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto archive = openZip(bytes);
    ASSERT_TRUE(archive) << archive.error().text;
    ASSERT_EQ(namesOf(*archive),
              (std::vector<std::string>{"VELKORAN-Win7.exe", "VELKORAN-Win7-ADMIN.exe"}));
    EXPECT_EQ(archive->entries[0].method, kZipStored);
    EXPECT_EQ(archive->entries[1].method, kZipDeflated);
    EXPECT_TRUE(archive->entries[0].regularFile && archive->entries[1].regularFile);
    // A failed read compares unequal to the text, so one expectation covers both success and
    // content.
    EXPECT_EQ(readEntry(*archive, 0, client.size()), client);
    EXPECT_EQ(readEntry(*archive, 1, admin.size()), admin);
  }
}

// Each case changes one thing in a good release, which still has to open, report the expected
// names and read back unchanged.
TEST(ZipArchive, AcceptsWhatAReleaseMayCarryAndReportsNamesAsStored) {
  struct Case {
    const char* what;
    std::function<void(Zip&)> change;
    std::vector<std::string> names;
  };
  const std::vector<std::string> releaseNames{"VELKORAN-Win7.exe", "VELKORAN-Win7-ADMIN.exe"};
  // The comment with a signature in it is 4 + 30 = 34 bytes long. Read as an end record it has a
  // comment length of 0 and would end after 22 bytes, 12 short of the archive's end, so findEnd
  // passes over it and goes on to the real one.
  const Case cases[] = {
      {"a comment after the end record", [](Zip& z) { z.comment = "release 0.8.1"; }, releaseNames},
      {"a comment holding an end record signature",
       [](Zip& z) { z.comment = std::string("PK\x05\x06", 4) + std::string(30, '\0'); },
       releaseNames},
      {"a comment of the greatest length", [](Zip& z) { z.comment = std::string(65535, 'c'); },
       releaseNames},
      {"a third entry; counting is the caller's",
       [](Zip& z) { z.members.push_back(member("readme.txt", "third", kZipDeflated)); },
       {"VELKORAN-Win7.exe", "VELKORAN-Win7-ADMIN.exe", "readme.txt"}},
      {"an entry in a folder keeps its full name",
       [](Zip& z) { z.members[0].both([](Header& h) { h.name = "bin/VELKORAN-Win7.exe"; }); },
       {"bin/VELKORAN-Win7.exe", "VELKORAN-Win7-ADMIN.exe"}},
      {"names with a parent step and a backslash are returned as they are",
       [](Zip& z) {
         // openZip does not judge paths, so a caller that writes files has to check the names
         // itself.
         z.members[0].both([](Header& h) { h.name = "../VELKORAN-Win7.exe"; });
         z.members[1].both([](Header& h) { h.name = "bin\\..\\VELKORAN-Win7-ADMIN.exe"; });
       },
       {"../VELKORAN-Win7.exe", "bin\\..\\VELKORAN-Win7-ADMIN.exe"}},
      {"the UTF-8 name flag",
       [](Zip& z) { z.members[1].both([](Header& h) { h.flags = 1u << 11; }); }, releaseNames},
      {"the deflate level flags of a deflated entry",
       [](Zip& z) { z.members[1].both([](Header& h) { h.flags = 6; }); }, releaseNames},
      {"an extended timestamp extra field",
       [](Zip& z) {
         // The literal is split after \x01 because a hex escape takes in every hex digit that
         // follows, and "abcd" consists of them. The data is 1 + 4 = 5 bytes, as the record's
         // length says.
         z.members[0].both([](Header& h) { h.extra = le16(0x5455) + le16(5) + "\x01" "abcd"; });
       },
       releaseNames},
      {"no entries at all", [](Zip& z) { z.members.clear(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zip zip = release();
    c.change(zip);
    const std::string bytes = zip.bytes();
    const auto archive = openZip(bytes);
    ASSERT_TRUE(archive) << archive.error().text;
    EXPECT_EQ(namesOf(*archive), c.names);
    // Runs on the changed archive, so a comment, a flag or an extra field that shifted the data
    // offset would show up as wrong contents.
    expectReadsBack(zip);
  }
}

// Covers the three signs that describesRegularFile looks at: the name's trailing slash, the DOS
// directory bit and the Unix mode.
TEST(ZipArchive, TellsRegularFilesFromDirectoriesAndLinks) {
  struct Case {
    const char* name;
    std::uint16_t madeBy;
    std::uint32_t external;
    bool regular;
  };
  // The writer's system is the high byte of madeBy: 20 gives 0, while 3 << 8 | 30 = 798 gives 3,
  // Unix. For 0100755 the type bits are 0100000, a regular file; for 040755 they are 040000, a
  // folder.
  const Case cases[] = {
      {"plain.exe", 20, 0, true},
      {"archive-bit.exe", 20, 0x20, true},
      {"folder/", 20, 0, false},
      {"folder", 20, 0x10, false},
      {"unix.exe", 3 << 8 | 30, 0100755u << 16, true},
      {"unix-without-mode.exe", 3 << 8 | 30, 0, true},
      {"unix-folder", 3 << 8 | 30, 040755u << 16, false},
      {"unix-link.exe", 3 << 8 | 30, 0120777u << 16, false},
      {"unix-fifo.exe", 3 << 8 | 30, 010644u << 16, false},
      // The mode bits mean something only when the writer was on Unix.
      {"dos-with-high-bits.exe", 20, 0120777u << 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zip zip = zipOf({member(c.name, "x", kZipStored)});
    zip.members[0].madeBy = c.madeBy;
    zip.members[0].external = c.external;
    const std::string bytes = zip.bytes();
    const auto archive = openZip(bytes);
    ASSERT_TRUE(archive) << archive.error().text;
    EXPECT_EQ(archive->entries[0].regularFile, c.regular);
  }
}

// Each of these faults can be seen in the headers alone, so openZip has to refuse it before any
// entry is read.
TEST(ZipArchive, RefusesHostileOrUnsupportedStructureWhenOpened) {
  struct Case {
    const char* what;
    std::function<void(Zip&)> change;
    const char* error;
  };
  // A well-formed record, whose length of 16 matches its data, so it is refused for its id and not
  // as malformed.
  const auto zip64Extra = le16(0x0001) + le16(16) + std::string(16, '\0');
  // Cases that use `both` change the two headers alike, so that they still agree and the field's
  // own check answers. Cases that touch `local` alone are there to make the two disagree.
  const Case cases[] = {
      {"the encryption flag", [](Zip& z) { z.members[1].both([](Header& h) { h.flags |= 1; }); },
       "zip: encrypted entry"},
      {"the data descriptor flag",
       [](Zip& z) { z.members[1].both([](Header& h) { h.flags |= 8; }); },
       "zip: data descriptor not supported"},
      {"an unknown flag", [](Zip& z) { z.members[1].both([](Header& h) { h.flags |= 16; }); },
       "zip: unknown flags"},
      {"deflate level flags on a stored entry",
       [](Zip& z) { z.members[0].both([](Header& h) { h.flags |= 2; }); }, "zip: unknown flags"},
      {"an unknown method", [](Zip& z) { z.members[1].both([](Header& h) { h.method = 12; }); },
       "zip: unsupported compression method"},
      {"a stored entry whose two sizes differ",
       [](Zip& z) { z.members[0].both([](Header& h) { h.size += 1; }); },
       "zip: stored sizes disagree"},

      {"a local name", [](Zip& z) { z.members[1].local.name = "VELKORAN-Win7-ADMIN.exf"; },
       "zip: local header disagrees"},
      {"a local name one byte longer",
       [](Zip& z) { z.members[1].local.name += "x"; }, "zip: local header disagrees"},
      {"a local size", [](Zip& z) { z.members[1].local.size += 1; }, "zip: local header disagrees"},
      {"a local compressed size", [](Zip& z) { z.members[1].local.compressedSize -= 1; },
       "zip: local header disagrees"},
      {"a local checksum", [](Zip& z) { z.members[1].local.crc ^= 1; },
       "zip: local header disagrees"},
      {"a local method", [](Zip& z) { z.members[1].local.method = kZipStored; },
       "zip: local header disagrees"},
      {"local flags", [](Zip& z) { z.members[1].local.flags = 1u << 11; },
       "zip: local header disagrees"},
      {"zeros in the local header, as a writer with a data descriptor leaves them",
       [](Zip& z) {
         // The flags stay clear, so checkFlags lets the entry through and the comparison in
         // checkLocal is what refuses it.
         Header& h = z.members[1].local;
         h.crc = h.compressedSize = h.size = 0;
       },
       "zip: local header disagrees"},
      {"a central entry pointing one byte past its local header",
       [](Zip& z) { z.members[1].offset = static_cast<std::uint32_t>(localRecord(z.members[0]).size() + 1); },
       "zip: local header disagrees"},

      {"sizes of 0xFFFFFFFF",
       [](Zip& z) { z.members[1].both([](Header& h) { h.size = h.compressedSize = 0xFFFFFFFF; }); },
       "zip: ZIP64 not supported"},
      {"a local header offset of 0xFFFFFFFF", [](Zip& z) { z.members[1].offset = 0xFFFFFFFF; },
       "zip: ZIP64 not supported"},
      {"an entry count of 0xFFFF", [](Zip& z) { z.count = 0xFFFF; }, "zip: ZIP64 not supported"},
      {"a directory size of 0xFFFFFFFF", [](Zip& z) { z.directorySize = 0xFFFFFFFF; },
       "zip: ZIP64 not supported"},
      {"a directory offset of 0xFFFFFFFF", [](Zip& z) { z.directoryOffset = 0xFFFFFFFF; },
       "zip: ZIP64 not supported"},
      {"a ZIP64 end locator", [](Zip& z) { z.zip64Locator = true; }, "zip: ZIP64 not supported"},
      {"a ZIP64 extra field in the central directory",
       [&](Zip& z) { z.members[0].central.extra = zip64Extra; }, "zip: ZIP64 not supported"},
      {"a ZIP64 extra field in a local header",
       [&](Zip& z) { z.members[0].local.extra = zip64Extra; }, "zip: ZIP64 not supported"},
      {"an extra field record longer than the field",
       [](Zip& z) { z.members[0].both([](Header& h) { h.extra = le16(0x5455) + le16(9) + "ab"; }); },
       "zip: malformed extra field"},
      {"an extra field with a cut record header",
       [](Zip& z) { z.members[0].both([](Header& h) { h.extra = "ab"; }); },
       "zip: malformed extra field"},

      {"a second disk", [](Zip& z) { z.disk = 1; }, "zip: multi-disk archive not supported"},
      {"fewer entries on this disk than in all",
       [](Zip& z) { z.countOnDisk = 1; }, "zip: multi-disk archive not supported"},
      {"a central directory beyond the bytes", [](Zip& z) { z.directoryOffset = 0x7FFFFFFF; },
       "zip: central directory out of bounds"},
      {"a central directory running into the end record",
       [](Zip& z) { z.directorySize = 1000; }, "zip: central directory out of bounds"},
      {"an entry count above the directory's", [](Zip& z) { z.count = 3; },
       "zip: entry count disagrees"},
      {"an entry count below the directory's", [](Zip& z) { z.count = 1; },
       "zip: entry count disagrees"},
      {"a central directory starting a byte late",
       [](Zip& z) {
         // Moves the start one byte into the first central entry, where readCentral no longer
         // finds the signature.
         z.directoryOffset = static_cast<std::uint32_t>(localRecord(z.members[0]).size() +
                                                        localRecord(z.members[1]).size() + 1);
         // The size is shortened to match, so that offset plus size still meets the end record;
         // otherwise findEnd would refuse the archive first. The offset has to be set before this
         // line, which reads it, and 22 is an end record without a comment.
         z.directorySize = static_cast<std::uint32_t>(
             z.bytes().size() - 22 - *z.directoryOffset);
       },
       "zip: central directory damaged"},

      {"a local header beyond the bytes", [](Zip& z) { z.members[1].offset = 0x00FFFFFF; },
       "zip: entry outside the archive"},
      {"data running into the central directory",
       [](Zip& z) { z.members[1].both([](Header& h) { h.compressedSize += 64; }); },
       "zip: entry outside the archive"},
      {"two central entries for one local header",
       [](Zip& z) {
         // The copy adds a second central entry but no second local header. Both entries then
         // match the header at offset 0, so their ranges are identical and the neighbour check in
         // openZip finds them.
         Member again = z.members[0];
         again.writeLocal = false;
         again.offset = 0;
         z.members.push_back(again);
       },
       "zip: entries overlap"},
      {"a local header inside another entry's stored data",
       [](Zip& z) {
         // The outer entry's stored data is a complete local record, so the inner entry passes
         // checkLocal and just the overlap check can refuse it.
         Member inner = member("inner.exe", "hidden", kZipStored);
         Member outer = member("outer.exe", localRecord(inner), kZipStored);
         inner.writeLocal = false;
         // Stored data starts after the 30-byte header and the name: with the 9 letters of
         // "outer.exe" the inner header is at 39, inside the outer entry's range.
         inner.offset = static_cast<std::uint32_t>(30 + outer.local.name.size());
         z.members = {outer, inner};
       },
       "zip: entries overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zip zip = release();
    c.change(zip);
    const std::string bytes = zip.bytes();
    const auto archive = openZip(bytes);
    // Fatal, because reading error() from a result that holds an archive is not allowed.
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().text, c.error);
  }
}

// Without an end record that reaches exactly to the last byte, findEnd has nothing to start from,
// whatever comes before it.
TEST(ZipArchive, RefusesBytesWithoutAnEndRecord) {
  const std::string withComment = [] {
    Zip zip = release();
    zip.comment = "comment";
    return zip.bytes();
  }();
  // The last two inputs miss by one byte in either direction: the record promises 7 comment bytes,
  // but 6 or 8 follow it.
  const std::string inputs[] = {
      "",
      "PK",
      std::string(1000, 'x'),
      std::string("PK\x05\x06", 4) + std::string(17, '\0'),  // one byte short
      withComment.substr(0, withComment.size() - 1),        // comment cut
      withComment + "x",                                    // bytes after the comment
  };
  for (const std::string& input : inputs) {
    const auto archive = openZip(input);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().text, "zip: not an archive");
  }
}

// Both inputs have an end record that reaches the last byte, so the search accepts its position
// and the refusal comes from comparing the directory's end with it.
TEST(ZipArchive, RefusesBytesBetweenTheDirectoryAndTheEndRecord) {
  const std::string good = release().bytes();
  // release() has no comment, so the last 22 bytes are the whole end record.
  const std::string endRecord = good.substr(good.size() - 22);
  // The real end record's comment ends in a copy of it, which the search meets first.
  Zip faked = release();
  // The copy has a comment length of 0 and ends with the archive, so it passes as an end record.
  // The directory it describes ends at the real record, 22 bytes before the copy, and that gap is
  // what gets it refused. The "gap!" input does the same with 4 bytes.
  faked.comment = endRecord;
  const std::string inputs[] = {
      good.substr(0, good.size() - 22) + "gap!" + endRecord,
      faked.bytes(),
  };
  for (const std::string& input : inputs) {
    const auto archive = openZip(input);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().text, "zip: central directory does not end at the end record");
  }
}

// The headers agree with each other in these cases, so openZip accepts the archive and the fault
// appears only when the entry's bytes are produced.
TEST(ZipArchive, RefusesEntriesWhoseBytesDisagreeWhenRead) {
  struct Case {
    const char* what;
    std::size_t index;
    std::function<void(Member&)> change;
    const char* error;
  };
  // With the declared size one too short, the buffer of declared + 1 holds exactly the real text,
  // so the stream may even finish; the length comparison still refuses it. The byte 0x07 is 111 in
  // binary: the final-block bit followed by block type 3, which deflate reserves.
  const Case cases[] = {
      {"a declared size longer than the inflated bytes", 1,
       [](Member& m) { m.both([](Header& h) { h.size += 1; }); }, "zip: size mismatch"},
      {"a declared size shorter than the inflated bytes", 1,
       [](Member& m) { m.both([](Header& h) { h.size -= 1; }); }, "zip: size mismatch"},
      {"a wrong checksum of deflated bytes", 1,
       [](Member& m) { m.both([](Header& h) { h.crc ^= 0x80000000u; }); },
       "zip: checksum mismatch"},
      {"a wrong checksum of stored bytes", 0,
       [](Member& m) { m.both([](Header& h) { h.crc ^= 1; }); }, "zip: checksum mismatch"},
      {"other bytes of the declared size", 1,
       [](Member& m) {
         std::string other = m.plain;
         // Flipping a bit keeps the length, so the size check passes and the checksum alone tells
         // the difference.
         other[100] ^= 1;
         m.setData(deflateRaw(other));
       },
       "zip: checksum mismatch"},
      {"a deflate stream cut short", 1,
       [](Member& m) { m.setData(m.data.substr(0, m.data.size() - 3)); },
       "zip: compressed data truncated"},
      {"garbage after the deflate stream", 1, [](Member& m) { m.setData(m.data + "junk"); },
       "zip: trailing data in entry"},
      {"a deflate block of the reserved type", 1,
       [](Member& m) { m.setData(std::string("\x07", 1) + m.data); },
       "zip: compressed data damaged"},
      {"an empty deflate stream", 1, [](Member& m) { m.setData(""); },
       "zip: compressed data truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zip zip = release();
    c.change(zip.members[c.index]);
    const std::string bytes = zip.bytes();
    const auto archive = openZip(bytes);
    ASSERT_TRUE(archive) << archive.error().text;
    for (std::size_t i = 0; i < archive->entries.size(); ++i) {
      // 1 MiB is above both entries' sizes, so the limit does not answer in place of the check
      // under test.
      const auto read = readEntry(*archive, i, 1 << 20);
      // The untouched entry still has to read: a fault in one entry's data does not spoil the
      // others.
      if (i == c.index) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, c.error);
      } else {
        EXPECT_TRUE(read) << read.error().text;
      }
    }
  }
}

// 1 GiB of zeros, deflated in chunks (about 1000:1), then an invalid block:
// a reader that inflated all of it would meet that block and call the data
// damaged; one that stops one byte past the declared size never gets there.
std::string gibibyteOfZerosThenAnInvalidBlock() {
  // Raw deflate, as inflateRaw expects it. Z_RLE looks just for repeats of the previous byte,
  // which is all that a run of zeros needs and is quick.
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_RLE), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out, buffer(1 << 16, '\0');
  for (int chunk = 0; chunk < 1024; ++chunk) {
    s.next_in = reinterpret_cast<const Bytef*>(zeros.data());
    s.avail_in = static_cast<uInt>(zeros.size());
    // The sync flush after the last of the 1024 chunks of 1 MiB writes out what is pending and
    // ends on a byte boundary without a final block, so the byte appended at the end starts a new
    // block.
    const int flush = chunk == 1023 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    // A completely filled buffer may mean that more output is waiting, so deflate is called again.
    // If nothing was left, that extra call returns Z_BUF_ERROR, which is no failure here.
    do {
      s.next_out = reinterpret_cast<Bytef*>(buffer.data());
      s.avail_out = static_cast<uInt>(buffer.size());
      const int rc = deflate(&s, flush);
      EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
      out.append(buffer.data(), buffer.size() - s.avail_out);
    } while (s.avail_out == 0);
  }
  // The stream was not finished with Z_FINISH, which deflateEnd may report; the state is freed
  // either way.
  deflateEnd(&s);
  // After the flush's empty stored block: a final block of type 3, which does not exist.
  return out + '\x07';
}

constexpr std::uint32_t kGiB = 1u << 30;
// 65'536 serves both as the declared size and as the limit, so the entry passes the limit check
// and has to be stopped while inflating.
constexpr std::uint32_t kLimit = 1u << 16;

TEST(ZipArchive, AnEntryInflatingToAGibibyteStopsOneBytePastTheLimit) {
  const std::string stream = gibibyteOfZerosThenAnInvalidBlock();
  // Shows that the input is tiny next to the 1 GiB it stands for; otherwise the test would prove
  // little about expansion.
  EXPECT_LT(stream.size(), 2u << 20);

  Member claimsTheLimit = member("small.exe", std::string(kLimit, '\0'), kZipDeflated);
  // Swaps in the long stream while the declared size stays at kLimit.
  claimsTheLimit.setData(stream);
  Member claimsAGibibyte = claimsTheLimit;
  claimsAGibibyte.both([](Header& h) {
    h.name = "large.exe";
    h.size = kGiB;
  });
  const std::string bytes = zipOf({claimsTheLimit}).bytes();
  const std::string large = zipOf({claimsAGibibyte}).bytes();

  const auto archive = openZip(bytes);
  ASSERT_TRUE(archive) << archive.error().text;
  // Inflating stops when the buffer of 65'537 bytes is full. Going on to the invalid block would
  // give "compressed data damaged" instead, so the error text proves where it stopped.
  const auto read = readEntry(*archive, 0, kLimit);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "zip: size mismatch");

  // An honest declaration is refused before anything is inflated or allocated.
  const auto declared = openZip(large);
  ASSERT_TRUE(declared) << declared.error().text;
  // 32 MiB is far below the declared 1 GiB, so the size comparison refuses the entry before its
  // data is looked at.
  const auto refused = readEntry(*declared, 0, 32u << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "zip: entry too large");
}

// Each prefix is its own allocation, so that a read past its end is caught by
// AddressSanitizer rather than landing in the rest of the archive.
TEST(ZipArchive, EveryPrefixOfAnArchiveIsRefused) {
  const std::string whole = small().bytes();
  // The uncut archive has to open first, or refusing the prefixes would prove nothing.
  ASSERT_TRUE(openZip(whole));
  // Starts with the empty string and ends one byte short of the whole. A cut removes at least the
  // last byte of the end record, so no record reaches the end of the prefix.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::string prefix = whole.substr(0, n);
    const auto archive = openZip(prefix);
    ASSERT_FALSE(archive) << "prefix of " << n << " bytes";
    EXPECT_TRUE(archive.error().text.starts_with("zip: ")) << archive.error().text;
  }
}

// A change may be refused on opening, refused on reading, or make no difference, but it must not
// yield other contents.
TEST(ZipArchive, AChangedByteAnywhereIsRefusedOrReadsTheSameBytes) {
  const Zip zip = small();
  const std::string whole = zip.bytes();
  for (std::size_t at = 0; at < whole.size(); ++at) {
    // Flips the lowest and the highest bit in turn: the first makes a small change to a number,
    // the second a large one, and it also produces bytes that are negative where char is signed.
    for (const unsigned char bit : {0x01, 0x80}) {
      std::string changed = whole;
      changed[at] = static_cast<char>(changed[at] ^ bit);
      const auto archive = openZip(changed);
      if (!archive) {
        EXPECT_TRUE(archive.error().text.starts_with("zip: ")) << archive.error().text;
        continue;
      }
      // A change that still opens, such as one in the local header's time field, which checkLocal
      // does not compare, must not alter the number of entries.
      ASSERT_EQ(archive->entries.size(), zip.members.size()) << "byte " << at;
      for (std::size_t i = 0; i < archive->entries.size(); ++i) {
        const auto read = readEntry(*archive, i, 1 << 16);
        // A failed read is accepted here, because a changed data byte leaves the headers intact
        // and comes to light when the entry is inflated or its checksum is compared.
        if (read) {
          EXPECT_EQ(*read, zip.members[i].plain) << "byte " << at << ", entry " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkoran::release
