/*
 * Opens a ZIP archive held in memory and decompresses single entries from it. Opening works from
 * the back: findEnd locates the end record, which gives the directory's place and entry count;
 * then readCentral steps through the directory while checkLocal compares each entry with its local
 * header and fixes where its data starts. openZip finally checks that the entries' byte ranges do
 * not overlap. readEntry relies on the offsets and methods settled there, and checks size and
 * CRC-32 on the bytes it produces. The archive's bytes are viewed in place, while names and
 * decompressed data are copies.
 */
#include "win7-client/release/zip_archive.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#define ZLIB_CONST
#include <zlib.h>

namespace velkoran::release {
namespace {

// Signatures are compared as little-endian numbers, so 0x04034b50 stands in the file as the bytes
// 'P', 'K', 3, 4.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// These sizes cover the fixed part of each record; names, extra fields and comments follow it and
// are added from their own length fields.
constexpr std::uint64_t kLocalSize = 30;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kZip64LocatorSize = 20;
// The comment's length is a 16-bit field, which bounds how far back findEnd has to search.
constexpr std::uint64_t kMaxComment = 0xFFFF;

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
// Bits 1 and 2 only tell which deflate level the writer used (Info-ZIP sets them).
constexpr std::uint16_t kFlagsDeflateLevel = (1u << 1) | (1u << 2);
// With this flag a writer puts the checksum and sizes after the data, so the local header could
// not be compared with the central entry.
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;

constexpr std::uint16_t kHostUnix = 3;
// Octal, as Unix writes file modes: the mask keeps the file type and drops the permission bits.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kDosDirectory = 0x10;

// Fields of one fixed-size record. Every position used lies inside the record,
// whose length `cut` checked against the archive; a byte outside still reads
// as zero rather than past the end.
class Fields {
 public:
  explicit Fields(std::string_view record) : record_(record) {}
  // Little-endian, low byte first: the bytes 0x50 0x4b give 0x4b50.
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  // The upper half is widened before the shift; left as a 16-bit value it would be promoted to
  // signed int, and 0x8000 or more shifted by 16 would not fit.
  std::uint32_t u32(std::size_t at) const { return u16(at) | std::uint32_t{u16(at + 2)} << 16; }

 private:
  std::uint32_t byte(std::size_t at) const {
    // The cast to unsigned char stops a byte of 0x80 or above from being sign-extended where char
    // is signed.
    return at < record_.size() ? static_cast<unsigned char>(record_[at]) : 0u;
  }
  std::string_view record_;
};

// Offsets and lengths come from 16- and 32-bit fields, so their sums in
// 64 bits cannot overflow; this only has to compare without wrapping.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // The offset is tested first so that the subtraction cannot wrap. With size 100, offset 90 and
  // length 20, 20 <= 10 fails; offset 100 with length 0 passes.
  return offset <= size && length <= size - offset;
}

// The result is a view into `bytes`, not a copy, and nullopt when the range does not fit.
std::optional<std::string_view> cut(std::string_view bytes, std::uint64_t offset, std::uint64_t length) {
  if (!inside(offset, length, bytes.size())) return std::nullopt;
  return bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// Walks an extra field's (id, length, data) records: a ZIP64 record is
// refused, and so is a record that runs past the field.
Status checkExtra(std::string_view extra) {
  std::uint64_t at = 0;
  while (at < extra.size()) {
    // One to three leftover bytes cannot hold an id and a length, so they are refused here. An
    // empty field never enters the loop and passes.
    const auto head = cut(extra, at, 4);
    if (!head) return fail("zip: malformed extra field");
    const Fields f(*head);
    if (f.u16(0) == kZip64ExtraId) return fail("zip: ZIP64 not supported");
    if (!inside(at + 4, f.u16(2), extra.size())) return fail("zip: malformed extra field");
    // Each step advances by at least the 4-byte head, so a record of length 0 cannot stall the
    // loop; a record with 5 data bytes advances by 9.
    at += 4 + f.u16(2);
  }
  return {};
}

struct End {
  std::uint16_t count = 0;
  std::uint32_t directorySize = 0;
  std::uint32_t directoryOffset = 0;
};

// The end record is the last one whose comment reaches exactly the end of the
// bytes; searching backwards skips a signature inside the comment.
Result<End> findEnd(std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  // Has to come before the subtractions below, which would wrap for fewer than 22 bytes.
  if (size < kEndSize) return fail("zip: not an archive");
  // For 100'000 bytes the search stops at 100'000 - 22 - 65'535 = 34'443; for an archive that a
  // greatest comment could cover, it stops at 0.
  const std::uint64_t lowest = size - kEndSize > kMaxComment ? size - kEndSize - kMaxComment : 0;
  // The comparison sees `at` before the decrement, so the body runs from size - 22 down to
  // `lowest` itself, and the unsigned counter is not used again after passing 0. With exactly 22
  // bytes the body runs once, at 0.
  for (std::uint64_t at = size - kEndSize + 1; at-- > lowest;) {
    const Fields f(*cut(bytes, at, kEndSize));
    if (f.u32(0) != kEndSignature || at + kEndSize + f.u16(20) != size) continue;
    const std::uint16_t disk = f.u16(4), directoryDisk = f.u16(6);
    const std::uint16_t diskCount = f.u16(8), count = f.u16(10);
    const std::uint32_t directorySize = f.u32(12), directoryOffset = f.u32(16);
    // These all-ones values say that the real number stands in a ZIP64 record. They are tested
    // before the disk fields, or a disk number of 0xFFFF would be reported as a multi-disk
    // archive.
    if (disk == 0xFFFF || directoryDisk == 0xFFFF || diskCount == 0xFFFF || count == 0xFFFF ||
        directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
      return fail("zip: ZIP64 not supported");
    // The position test guards the subtraction: a locator needs 20 bytes before the end record,
    // and its signature is enough to refuse the archive.
    const bool zip64Locator =
        at >= kZip64LocatorSize &&
        Fields(*cut(bytes, at - kZip64LocatorSize, 4)).u32(0) == kZip64LocatorSignature;
    if (zip64Locator) return fail("zip: ZIP64 not supported");
    if (disk != 0 || directoryDisk != 0 || diskCount != count)
      return fail("zip: multi-disk archive not supported");
    // The bound is the end record's position, not the archive's size, so the directory cannot
    // reach into the end record.
    if (!inside(directoryOffset, directorySize, at))
      return fail("zip: central directory out of bounds");
    // Nothing unread between the directory and its end record: neither bytes
    // nor a real end record whose comment holds the one found.
    if (std::uint64_t{directoryOffset} + directorySize != at)
      return fail("zip: central directory does not end at the end record");
    return End{count, directorySize, directoryOffset};
  }
  return fail("zip: not an archive");
}

// A trailing slash or the DOS directory bit settles it for any writer. The upper 16 bits count as
// a Unix mode when the high byte of `madeBy` names Unix, and a mode of 0 is taken as not recorded.
// For example, 0120777 & 0170000 is 0120000, a link, so the answer is false.
bool describesRegularFile(std::string_view name, std::uint16_t madeBy, std::uint32_t external) {
  if (name.ends_with('/')) return false;
  if (external & kDosDirectory) return false;
  const std::uint32_t mode = external >> 16;
  if ((madeBy >> 8) == kHostUnix && mode != 0 && (mode & kUnixTypeMask) != kUnixRegular) return false;
  return true;
}

// The deflate level bits are accepted for method 8 alone: a stored entry with flags 2 leaves 2 &
// ~0x800 = 2 and is refused. Any bit outside `known` is an error rather than ignored.
Status checkFlags(std::uint16_t flags, std::uint16_t method) {
  if (flags & kFlagEncrypted) return fail("zip: encrypted entry");
  if (flags & kFlagDataDescriptor) return fail("zip: data descriptor not supported");
  std::uint16_t known = kFlagUtf8;
  if (method == kZipDeflated) known |= kFlagsDeflateLevel;
  if (flags & ~known) return fail("zip: unknown flags");
  return {};
}

// One central directory entry starting at `at`, whose end is returned in `next`.
Result<ZipEntry> readCentral(std::string_view bytes, std::uint64_t at, std::uint64_t directoryEnd,
                             std::uint64_t& next) {
  const auto head = cut(bytes, at, kCentralSize);
  // `cut` checks against the whole archive; the second test keeps the 46 bytes from running on
  // into the end record.
  if (!head || at + kCentralSize > directoryEnd) return fail("zip: central directory damaged");
  const Fields f(*head);
  if (f.u32(0) != kCentralSignature) return fail("zip: central directory damaged");
  const std::uint64_t nameLength = f.u16(28), extraLength = f.u16(30), commentLength = f.u16(32);
  // At most 46 + 3 * 65'535, so the 64-bit sum cannot overflow. Once it is known to lie within the
  // directory, the cuts of name and extra field below cannot fail and are dereferenced directly.
  next = at + kCentralSize + nameLength + extraLength + commentLength;
  if (next > directoryEnd) return fail("zip: central directory damaged");

  ZipEntry entry;
  entry.flags = f.u16(8);
  entry.method = f.u16(10);
  entry.crc32 = f.u32(16);
  entry.compressedSize = f.u32(20);
  entry.size = f.u32(24);
  entry.localHeaderOffset = f.u32(42);
  // Tested before the values are put to use, since 0xFFFFFFFF here is a marker for a ZIP64 value
  // and not a real size or offset.
  if (entry.compressedSize == 0xFFFFFFFF || entry.size == 0xFFFFFFFF ||
      entry.localHeaderOffset == 0xFFFFFFFF || f.u16(34) == 0xFFFF)
    return fail("zip: ZIP64 not supported");
  if (f.u16(34) != 0) return fail("zip: multi-disk archive not supported");
  entry.name = std::string(*cut(bytes, at + kCentralSize, nameLength));
  if (auto ok = checkExtra(*cut(bytes, at + kCentralSize + nameLength, extraLength)); !ok)
    return std::unexpected(ok.error());
  if (auto ok = checkFlags(entry.flags, entry.method); !ok) return std::unexpected(ok.error());
  // readEntry depends on this: it inflates whatever is not stored.
  if (entry.method != kZipStored && entry.method != kZipDeflated)
    return fail("zip: unsupported compression method");
  if (entry.method == kZipStored && entry.compressedSize != entry.size)
    return fail("zip: stored sizes disagree");
  entry.regularFile = describesRegularFile(entry.name, f.u16(4), f.u32(38));
  return entry;
}

// The local header must repeat the central entry, and the entry's header and
// data must end before the central directory; sets the entry's data offset
// and returns where its data ends.
Result<std::uint64_t> checkLocal(std::string_view bytes, std::uint64_t directoryOffset,
                                 ZipEntry& entry) {
  const std::uint64_t at = entry.localHeaderOffset;
  // Measured against the start of the directory, so a header cannot be read out of the directory
  // or the end record.
  if (!inside(at, kLocalSize, directoryOffset)) return fail("zip: entry outside the archive");
  const Fields f(*cut(bytes, at, kLocalSize));
  if (f.u32(0) != kLocalSignature) return fail("zip: local header disagrees");
  const std::uint64_t nameLength = f.u16(26), extraLength = f.u16(28);
  const std::uint64_t dataOffset = at + kLocalSize + nameLength + extraLength;
  // This also proves that the name and the extra field fit, because both lie before dataOffset;
  // the two cuts below rely on it.
  if (!inside(dataOffset, entry.compressedSize, directoryOffset))
    return fail("zip: entry outside the archive");
  if (auto ok = checkExtra(*cut(bytes, at + kLocalSize + nameLength, extraLength)); !ok)
    return std::unexpected(ok.error());
  // The extra field is left out of the comparison because writers may store different ones in the
  // two headers. For the same reason dataOffset is computed from the local header's own lengths.
  if (f.u16(6) != entry.flags || f.u16(8) != entry.method || f.u32(14) != entry.crc32 ||
      f.u32(18) != entry.compressedSize || f.u32(22) != entry.size ||
      *cut(bytes, at + kLocalSize, nameLength) != entry.name)
    return fail("zip: local header disagrees");
  // Set once the header has passed every check; until then it keeps its default of 0.
  entry.dataOffset = dataOffset;
  return dataOffset + entry.compressedSize;
}

// `declared` has to be below 0xFFFFFFFF, or the extra byte would not fit zlib's 32-bit counter;
// readCentral refuses that size.
Result<std::string> inflateRaw(std::string_view input, std::size_t declared) {
  z_stream stream{};
  // A negative window size selects raw deflate without the zlib header and trailer, which is how
  // ZIP stores it; 15 allows the full 32 KiB window.
  if (inflateInit2(&stream, -15) != Z_OK) return fail("zip: inflate unavailable");
  // Declared after inflateInit2 has succeeded, so each return below frees zlib's state and a
  // failed start frees nothing.
  struct Cleanup {
    z_stream& stream;
    ~Cleanup() { inflateEnd(&stream); }
  } cleanup{stream};

  // One byte beyond the declared size tells "longer" from "exact" without
  // ever producing more.
  std::string out(declared + 1, '\0');
  // ZLIB_CONST, defined before the zlib include, makes next_in a pointer to const, so the input
  // needs no const_cast.
  stream.next_in = reinterpret_cast<const Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // The whole input and all the output space are given at once, so a single call with Z_FINISH
  // either reaches the end of the stream or shows why it cannot.
  const int rc = inflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) {
    // These two codes mean that zlib ran out of input or of room, and avail_out tells which: a
    // full buffer means the data is longer than declared, free room means that the input ended
    // early.
    if (rc != Z_BUF_ERROR && rc != Z_OK) return fail("zip: compressed data damaged");
    if (stream.avail_out == 0) return fail("zip: size mismatch");
    return fail("zip: compressed data truncated");
  }
  // The deflate stream marks its own end, so bytes left over belong to no stream; four bytes
  // appended to the data leave avail_in at 4.
  if (stream.avail_in != 0) return fail("zip: trailing data in entry");
  out.resize(out.size() - stream.avail_out);
  // Reaching the stream's end does not prove the size. With 10 declared the buffer holds 11: an
  // 8-byte stream leaves 3 free and gives 8, and an 11-byte stream fills it and gives 11; both are
  // refused.
  if (out.size() != declared) return fail("zip: size mismatch");
  return out;
}

}  // namespace

Result<ZipArchive> openZip(std::string_view bytes) {
  const auto end = findEnd(bytes);
  if (!end) return std::unexpected(end.error());

  ZipArchive archive{bytes, {}};
  // Widened before the addition, which could otherwise wrap in 32 bits. findEnd has already shown
  // that this sum is the end record's position.
  const std::uint64_t directoryEnd = std::uint64_t{end->directoryOffset} + end->directorySize;
  std::uint64_t at = end->directoryOffset;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::uint16_t i = 0; i < end->count; ++i) {
    // The directory ended before the promised count was reached; without this test readCentral
    // would report it as damaged.
    if (at == directoryEnd) return fail("zip: entry count disagrees");
    std::uint64_t next = 0;
    auto entry = readCentral(bytes, at, directoryEnd, next);
    if (!entry) return std::unexpected(entry.error());
    const auto dataEnd = checkLocal(bytes, end->directoryOffset, *entry);
    if (!dataEnd) return std::unexpected(dataEnd.error());
    // The range starts at the local header rather than at the data, so a header placed inside
    // another entry's data also counts as an overlap.
    ranges.emplace_back(entry->localHeaderOffset, *dataEnd);
    archive.entries.push_back(std::move(*entry));
    at = next;
  }
  // Bytes remain after the promised number of entries, so the count was too low.
  if (at != directoryEnd) return fail("zip: entry count disagrees");

  // Once sorted by start, comparing neighbours is enough: if any two ranges overlap, some adjacent
  // pair does too. Ranges 0..100 and 90..150 are refused, while one starting exactly at 100 is
  // accepted.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return fail("zip: entries overlap");
  return archive;
}

Result<std::string> readEntry(const ZipArchive& archive, std::size_t index, std::size_t limit) {
  if (index >= archive.entries.size()) return fail("zip: no such entry");
  const ZipEntry& entry = archive.entries[index];
  // A size equal to the limit is allowed, so a caller can pass exactly the size it expects.
  if (entry.size > limit) return fail("zip: entry too large");
  // ZipArchive is a plain struct whose fields can be changed after opening, so the range is
  // checked again before it is used.
  const auto data = cut(archive.bytes, entry.dataOffset, entry.compressedSize);
  if (!data) return fail("zip: entry outside the archive");

  Result<std::string> out = entry.method == kZipStored ? Result<std::string>(std::string(*data))
                                                       : inflateRaw(*data, entry.size);
  if (!out) return out;
  // Sizes are below 4 GiB (ZIP64 is refused), so one call covers the whole entry.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out->data()), static_cast<uInt>(out->size()));
  // The checksum is over the uncompressed bytes, so it applies to stored and deflated entries
  // alike.
  if (crc != entry.crc32) return fail("zip: checksum mismatch");
  return out;
}

}  // namespace velkoran::release
