// The reading commands on the real volume under Wine: what a directory
// reports of its entries and what an open handle reports must give the same
// file version, and positional reads must cut the file where asked.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/files/commands.hpp"
#include "win7-client/files/paths.hpp"
#include "win7-client/files/roots.hpp"
#include "win7-client/files/volume_windows.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::files {
namespace {

namespace fs = std::filesystem;

// Lays out a temporary folder on the real disk and drives the commands on it through run(). SetUp
// needs the canonical path first and the anchor next, because the root's ID is computed from both.
class ReadingOnWine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("reading-" + records::randomID().substr(0, 12));
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "a.txt", std::ios::binary) << "alpha";
    content_.assign(5000, 'x');
    // The letters repeat every 26 bytes, which does not divide 4096, so a chunk taken from the
    // wrong place shows: byte 4096 is 'o' (4096 % 26 = 14), byte 0 is 'a'.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    std::ofstream(dir_ / "big.bin", std::ios::binary) << content_;
    SetFileAttributesW((dir_ / "a.txt").c_str(), FILE_ATTRIBUTE_READONLY);

    const auto path = canonicalNativePath(guard_, text::fromPath(dir_));
    ASSERT_TRUE(path) << path.error().text;
    const auto anchor = nativeRootAnchor(guard_, *path);
    ASSERT_TRUE(anchor) << anchor.error().text;
    root_ = {rootID(*path + "|" + *anchor), *path, "reading", *anchor};
    store_.Roots = {root_};
    store_.Allowed = [](std::string_view) { return true; };
    wireNativeGuard(store_, guard_);
  }
  void TearDown() override {
    // Windows refuses to delete a file marked read-only, so the mark goes first. The error_code
    // overload keeps a failed removal from throwing out of TearDown.
    SetFileAttributesW((dir_ / "a.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Sends the arguments as text, so the strict parse is part of each call. A refused command is
  // recorded as a test failure and comes back as a null value.
  json::Value call(std::string_view action, json::Value args) {
    args["resource"] = root_.ID;
    auto result = run(store_, action, args.dump(), "local-test");
    EXPECT_TRUE(result) << action << ": " << result.error().text;
    return result ? *result : json::Value();
  }

  // Declared before store_, which is wired from it, and so destroyed after it.
  NativeGuard guard_{win::windowsVolume(), {}};
  fs::path dir_;
  std::string content_;
  FileRoot root_;
  FileStore store_;
};

TEST_F(ReadingOnWine, AListingsVersionsAreThoseOfTheEntriesThemselves) {
  const json::Value page = call("file.list", {{"limit", 200}});
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_TRUE(page["page_complete"].get<bool>());
  for (const json::Value& item : page["items"]) {
    SCOPED_TRACE(item.dump());
    const json::Value stat = call("file.stat", {{"path", item["path"]}});
    EXPECT_EQ(stat["version"], item["version"]);
    EXPECT_EQ(stat["directory"], item["directory"]);
    EXPECT_EQ(stat["size"], item["size"]);
  }
  // Names come in byte order, a.txt, big.bin, sub, which fixes the indexes 0 and 2.
  EXPECT_EQ(page["items"][0]["name"], "a.txt");
  EXPECT_TRUE(page["items"][0]["version"].get<std::string>().ends_with("-124"));  // read-only
  EXPECT_TRUE(page["items"][2]["directory"].get<bool>());
}

TEST_F(ReadingOnWine, ChunksCutTheFileWhereAskedAndCoverItExactly) {
  const std::string version = call("file.stat", {{"path", "big.bin"}})["version"];
  std::string joined;
  // The 5000 bytes give a full chunk of 4096, a rest of 904, and an empty chunk at the end, where
  // next stays 5000 and nothing is refused.
  for (const auto& [offset, length] : {std::pair{0, 4096}, {4096, 904}, {5000, 0}}) {
    const json::Value chunk =
        call("file.read", {{"path", "big.bin"}, {"expected_version", version}, {"offset", offset}});
    const std::string data = content_.substr(static_cast<std::size_t>(offset), length);
    EXPECT_EQ(chunk["next"], offset + length);
    EXPECT_EQ(chunk["chunk_sha256"], protocol::Hash(data));
    joined += data;
  }
  EXPECT_EQ(joined, content_);
  const json::Value whole = call("file.hash", {{"path", "big.bin"}, {"expected_version", version}});
  EXPECT_EQ(whole["sha256"], protocol::Hash(content_));
}

}  // namespace
}  // namespace velkoran::files
