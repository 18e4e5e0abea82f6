// Test support: release files and archives made from given program bytes, and
// the plain file reading and writing that folder tests compare with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "security/core/protocol.hpp"
#include "win7-client/release/manifest.hpp"
#include "win7-client/release/zip_writer_test.hpp"

namespace velkoran::release::fixture {

inline ReleaseFile fileOf(std::string_view bytes) {
  return {static_cast<std::int64_t>(bytes.size()), protocol::hash(bytes)};
}

// The two program files, one stored and one deflated, so that both methods are read.
inline zip_writer::Zip releaseZip(std::string_view client, std::string_view launcher) {
  using namespace zip_writer;
  return zipOf({member(std::string(kClientFile), std::string(client), kZipStored),
                member(std::string(kLauncherFile), std::string(launcher), kZipDeflated)});
}

// The release fields that name `archive` and the two program files in it.
inline Release releaseFor(std::string_view archive, std::string_view client,
                          std::string_view launcher) {
  Release r;
  r.Size = static_cast<std::int64_t>(archive.size());
  r.SHA = protocol::hash(archive);
  r.Files = {{std::string(kClientFile), fileOf(client)},
             {std::string(kLauncherFile), fileOf(launcher)}};
  return r;
}

inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<std::string> namesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

}  // namespace velkoran::release::fixture
