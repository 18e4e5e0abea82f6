// The reading commands on the real volume under Wine: what a directory
// reports of its entries and what an open handle reports must give the same
// file version, and positional reads must cut the file where asked.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "security/core/protocol.hpp"
#include "win7-client/files/wine_store_test.hpp"

namespace velkoran::files {
namespace {

class ReadingOnWine : public StoreOnWine {
 protected:
  // A fatal failure in the base SetUp ends only that function, so the check here keeps files from
  // being written into a volume that was not set up.
  void SetUp() override {
    StoreOnWine::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir_ / "sub");
    put(dir_ / "a.txt", "alpha");
    content_.assign(5000, 'x');
    // The alphabet repeats every 26 bytes and 4096 is no multiple of 26, so the byte at 4096 is
    // 'o' (4096 % 26 = 14) and a chunk cut at the wrong place shows in its hash.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    put(dir_ / "big.bin", content_);
    // The attribute comes after the content, since a read-only file would refuse the write.
    SetFileAttributesW((dir_ / "a.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  }
  void TearDown() override {
    // Windows refuses to delete a read-only file, so the attribute is lifted before the base class
    // tears down.
    SetFileAttributesW((dir_ / "a.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    StoreOnWine::TearDown();
  }

  std::string content_;
};

TEST_F(ReadingOnWine, AListingsVersionsAreThoseOfTheEntriesThemselves) {
  const json::Value page = call("file.list", {{"limit", 200}});
  // The limit of 200 is far above the three entries a.txt, big.bin and sub, so one page must hold
  // them all.
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_TRUE(page["page_complete"].get<bool>());
  for (const json::Value& item : page["items"]) {
    SCOPED_TRACE(item.dump());
    const json::Value stat = call("file.stat", {{"path", item["path"]}});
    EXPECT_EQ(stat["version"], item["version"]);
    EXPECT_EQ(stat["directory"], item["directory"]);
    EXPECT_EQ(stat["size"], item["size"]);
  }
  EXPECT_EQ(page["items"][0]["name"], "a.txt");
  EXPECT_TRUE(page["items"][0]["version"].get<std::string>().ends_with("-124"));  // read-only
  EXPECT_TRUE(page["items"][2]["directory"].get<bool>());
}

TEST_F(ReadingOnWine, ChunksCutTheFileWhereAskedAndCoverItExactly) {
  const std::string version = call("file.stat", {{"path", "big.bin"}})["version"];
  std::string joined;
  // No length is sent: the first reply must stop at 4096 by itself, the second at the end of the
  // file (4096 + 904 = 5000), and a read at the very end must give an empty chunk with next still
  // 5000.
  for (const auto& [offset, length] : {std::pair{0, 4096}, {4096, 904}, {5000, 0}}) {
    const json::Value chunk =
        call("file.read", {{"path", "big.bin"}, {"expected_version", version}, {"offset", offset}});
    const std::string data = content_.substr(static_cast<std::size_t>(offset), length);
    EXPECT_EQ(chunk["next"], offset + length);
    EXPECT_EQ(chunk["chunk_sha256"], protocol::hash(data));
    joined += data;
  }
  EXPECT_EQ(joined, content_);
  const json::Value whole = call("file.hash", {{"path", "big.bin"}, {"expected_version", version}});
  EXPECT_EQ(whole["sha256"], protocol::hash(content_));
}

}  // namespace
}  // namespace velkoran::files
