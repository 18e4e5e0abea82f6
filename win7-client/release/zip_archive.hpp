// A strict reader of the ZIP archive that carries a release. Only what such an
// archive needs is accepted (one disk, no ZIP64, stored or deflated entries,
// no encryption, no data descriptors); every header is checked when the
// archive is opened, and nothing is decompressed until an entry is read.
// Every failure is an Error whose text starts with "zip: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/error.hpp"

namespace velkoran::release {

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;

// One entry of the central directory, which its local header matched.
struct ZipEntry {
  std::string name;  // the bytes as stored; the caller decides which names it accepts
  std::uint16_t method = kZipStored;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;  // uncompressed, as declared
  std::uint32_t localHeaderOffset = 0;
  std::uint64_t dataOffset = 0;  // where the compressed bytes start
  bool regularFile = false;      // neither a directory nor a link or other special file
};

// An opened archive. It borrows the bytes given to openZip, which the caller
// keeps alive and unchanged while entries are read.
struct ZipArchive {
  std::string_view bytes;
  std::vector<ZipEntry> entries;  // in the order of the central directory
};

// Finds the end record (a comment may follow it), reads the central
// directory and checks each entry's local header and data range: inside the
// bytes, before the central directory, overlapping no other entry.
Result<ZipArchive> openZip(std::string_view bytes);

// Decompresses one entry. Refused without decompressing when its declared
// size exceeds `limit`; otherwise at most that size plus one byte is ever
// produced, and the output must have exactly the declared size and CRC-32,
// with the compressed data ending exactly at the entry's end.
Result<std::string> readEntry(const ZipArchive& archive, std::size_t index, std::size_t limit);

}  // namespace velkoran::release
