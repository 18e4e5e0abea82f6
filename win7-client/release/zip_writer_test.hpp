// Test support: a tiny ZIP writer over zlib's raw deflate, so that tests can
// build good archives and ones with exactly one fault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#define ZLIB_CONST
#include <zlib.h>

#include "win7-client/release/zip_archive.hpp"

namespace velkoran::release::zip_writer {

// A tiny ZIP writer: a good archive is a value, and each fault is one change
// of a field before the bytes are written.

inline std::string le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

inline std::uint32_t crcOf(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string deflateRaw(std::string_view data) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<const Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Pseudo-random bytes that deflate cannot shrink.
inline std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The fields a local header and its central entry share; a fault changes one copy.
struct Header {
  std::uint16_t flags = 0;
  std::uint16_t method = kZipStored;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;
  std::string name;
  std::string extra;
};

struct Member {
  Header local, central;
  std::string data;              // what follows the local header
  std::string plain;             // what reading the entry should give
  std::uint16_t madeBy = 20;     // MS-DOS host, ZIP 2.0
  std::uint32_t external = 0;
  bool writeLocal = true;        // false: the central entry points at bytes written before
  std::optional<std::uint32_t> offset;  // of the local header, when not where it was written

  void both(const std::function<void(Header&)>& change) {
    change(local);
    change(central);
  }
  void setData(std::string bytes) {
    data = std::move(bytes);
    both([&](Header& h) { h.compressedSize = static_cast<std::uint32_t>(data.size()); });
  }
};

inline Member member(std::string name, std::string plain, std::uint16_t method) {
  Header h;
  h.method = method;
  h.crc = crcOf(plain);
  h.size = static_cast<std::uint32_t>(plain.size());
  h.name = std::move(name);
  Member m;
  m.local = m.central = h;
  m.plain = std::move(plain);
  m.setData(method == kZipDeflated ? deflateRaw(m.plain) : m.plain);
  return m;
}

inline std::string localRecord(const Member& m) {
  const Header& h = m.local;
  return le32(0x04034b50) + le16(20) + le16(h.flags) + le16(h.method) + le32(0) + le32(h.crc) +
         le32(h.compressedSize) + le32(h.size) + le16(h.name.size()) + le16(h.extra.size()) +
         h.name + h.extra + m.data;
}

struct Zip {
  std::vector<Member> members;
  std::string comment;
  std::optional<std::uint16_t> disk, countOnDisk, count;
  std::optional<std::uint32_t> directorySize, directoryOffset;
  bool zip64Locator = false;

  std::string bytes() const {
    std::string out;
    std::vector<std::uint32_t> offsets;
    for (const Member& m : members) {
      offsets.push_back(m.offset.value_or(static_cast<std::uint32_t>(out.size())));
      if (m.writeLocal) out += localRecord(m);
    }
    const auto start = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Member& m = members[i];
      const Header& h = m.central;
      out += le32(0x02014b50) + le16(m.madeBy) + le16(20) + le16(h.flags) + le16(h.method) +
             le32(0) + le32(h.crc) + le32(h.compressedSize) + le32(h.size) + le16(h.name.size()) +
             le16(h.extra.size()) + le16(0) + le16(0) + le16(0) + le32(m.external) +
             le32(offsets[i]) + h.name + h.extra;
    }
    const auto size = static_cast<std::uint32_t>(out.size()) - start;
    if (zip64Locator) out += le32(0x07064b50) + le32(0) + le32(start) + le32(0) + le32(1);
    const auto n = static_cast<std::uint16_t>(members.size());
    out += le32(0x06054b50) + le16(disk.value_or(0)) + le16(disk.value_or(0)) +
           le16(countOnDisk.value_or(count.value_or(n))) + le16(count.value_or(n)) +
           le32(directorySize.value_or(size)) + le32(directoryOffset.value_or(start)) +
           le16(comment.size()) + comment;
    return out;
  }
};

inline Zip zipOf(std::vector<Member> members) {
  Zip zip;
  zip.members = std::move(members);
  return zip;
}

}  // namespace velkoran::release::zip_writer
