/*
 * Runs the record functions against real DPAPI and a real directory, so sealing, the temporary
 * file, the move and the error kinds are tested together. RecordsTest gives each test its own
 * directory; most tests save a record, disturb the file from outside with a held handle or other
 * bytes, and then load it or list the directory. The reparse test builds its own links and is
 * skipped where the system reports none of them.
 */
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "win7-client/storage/records.hpp"

namespace velkoran::storage {
namespace {

namespace fs = std::filesystem;

// A junction (mount point) from the empty directory `link` to `target`: the
// link a user without privileges can make on Windows 7. The reparse data
// layout is REPARSE_DATA_BUFFER's, which mingw does not declare.
bool makeJunction(const fs::path& link, const fs::path& target) {
  // Fails if the path already exists, so the junction is always made on a new, empty directory, as
  // setting the reparse data requires.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Opening a directory needs the backup flag; the other flag opens the directory entry itself
  // rather than following a link.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The substitute name is what the system follows and needs the NT prefix; the print name is only
  // for display.
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  // Both names are stored with a terminating null, though the length fields below leave it out.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // An 8-byte header, four 16-bit fields, then the names. For the target C:\t the substitute has 8
  // characters and the print name 4, so the names take (9 + 5) * 2 = 28 bytes and the buffer 44.
  std::vector<unsigned char> buffer(8 + 8 + names);
  auto put16 = [&](std::size_t at, std::size_t v) {
    const auto value = static_cast<std::uint16_t>(v);
    std::memcpy(buffer.data() + at, &value, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // Counts what follows the header: the four fields and both names, 36 bytes for C:\t.
  put16(4, 8 + names);                                            // data length
  put16(8, 0);                                                    // substitute offset
  put16(10, substitute.size() * sizeof(wchar_t));                 // substitute length
  // Offsets count from the start of the names, at byte 16 of the buffer. For C:\t the print name
  // begins at 18, just past the first name and its null.
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));           // print offset
  put16(14, print.size() * sizeof(wchar_t));                      // print length
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  return ok;
}

// Asks for attributes the same way safeDir does, so a link passes here only if the code under test
// can see it too.
bool reportedAsReparsePoint(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A fresh directory under the system temporary directory, removed afterwards.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("records-test-" + randomID().substr(0, 12));
    // ASSERT rather than EXPECT: without the directory the test body has nothing to work on.
    ASSERT_TRUE(safeDir(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    // A read-only file would make the removal fail on Windows, so the attributes are reset first.
    // Errors go into ec, because cleaning up should not fail a test.
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec))
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(dir_, ec);
  }

  static std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites the file in place, without sealing, which lets a test plant arbitrary bytes as a
  // record.
  static void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(RecordsTest, RoundTripsObjectsAndNull) {
  const json::Value value = {{"username", "Мария"}, {"n", 3}, {"list", {1, "x"}}};
  ASSERT_TRUE(savePrivate(dir_ / "a.dpapi", value));
  EXPECT_EQ(loadPrivate(dir_ / "a.dpapi").value(), value);

  // A JSON null is a record like any other: it is sealed and saved, and must not be confused with
  // a missing file.
  ASSERT_TRUE(savePrivate(dir_ / "null.dpapi", nullptr));
  EXPECT_TRUE(loadPrivate(dir_ / "null.dpapi").value().is_null());

  // The file holds the sealed blob only, never the plain text.
  EXPECT_EQ(readBytes(dir_ / "a.dpapi").find("username"), std::string::npos);
}

TEST_F(RecordsTest, SaveLeavesNoTemporaryFileAndReplacesTheRecord) {
  ASSERT_TRUE(savePrivate(dir_ / "s.dpapi", {{"v", 1}}));
  ASSERT_TRUE(savePrivate(dir_ / "s.dpapi", {{"v", 2}}));
  // Comparing the whole listing catches a temporary file under whatever random name it had.
  EXPECT_EQ(entries(), std::vector<std::string>{"s.dpapi"});
  EXPECT_EQ(loadPrivate(dir_ / "s.dpapi").value(), (json::Value{{"v", 2}}));
}

// The handle stays open through the whole save, so the replace runs out its 2 s of retries and
// this test takes that long. What matters is the state afterwards: the old value is still readable
// and the temporary file is gone.
TEST_F(RecordsTest, FailedReplaceKeepsTheOldRecordAndCleansUp) {
  const fs::path record = dir_ / "r.dpapi";
  ASSERT_TRUE(savePrivate(record, {{"v", "old"}}));
  // A record held open without delete sharing cannot be replaced.
  HANDLE holder = CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto saved = savePrivate(record, {{"v", "new"}});
  CloseHandle(holder);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, message::kCommitFailed);
  EXPECT_EQ(loadPrivate(record).value(), (json::Value{{"v", "old"}}));
  EXPECT_EQ(entries(), std::vector<std::string>{"r.dpapi"});
}

TEST_F(RecordsTest, AReaderHoldingTheRecordForAMomentDelaysTheReplaceOnly) {
  const fs::path record = dir_ / "m.dpapi";
  ASSERT_TRUE(savePrivate(record, {{"v", "old"}}));
  // Held as the client's own reader holds it, with every kind of sharing.
  HANDLE holder = CreateFileW(record.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // The handle is released after 300 ms, well within the 2000 ms that replace keeps trying, so the
  // save is late but succeeds. The thread takes the handle by value and is the one that closes it.
  std::thread reader([holder] {
    Sleep(300);
    CloseHandle(holder);
  });
  const auto saved = savePrivate(record, {{"v", "new"}});
  // Joined before the assertion, since an early return with a joinable thread would end the
  // process.
  reader.join();
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(loadPrivate(record).value(), (json::Value{{"v", "new"}}));
  EXPECT_EQ(entries(), std::vector<std::string>{"m.dpapi"});
}

// The two error messages tell which step refused the file: one byte decides between a DPAPI
// failure and the size message.
TEST_F(RecordsTest, SizeLimitIsCheckedBeforeUnsealing) {
  // Exactly 1 MiB of garbage reaches the unseal step and fails there.
  writeBytes(dir_ / "max.dpapi", std::string(kMaxRecordBytes, 'x'));
  auto loaded = loadPrivate(dir_ / "max.dpapi");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, message::kDpapiFailed);

  writeBytes(dir_ / "big.dpapi", std::string(kMaxRecordBytes + 1, 'x'));
  loaded = loadPrivate(dir_ / "big.dpapi");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, message::kRecordTooLarge);
  // A refused record is left on disk at its full size, neither cut nor removed.
  EXPECT_EQ(fs::file_size(dir_ / "big.dpapi"), kMaxRecordBytes + 1);
}

TEST_F(RecordsTest, DamagedRecordFailsAsDpapiAndStaysOnDisk) {
  const fs::path record = dir_ / "d.dpapi";
  ASSERT_TRUE(savePrivate(record, {{"k", "v"}}));
  const std::string sealed = readBytes(record);
  // A lost last byte, a lost half, the right length with the wrong content, and an empty file. The
  // empty one reaches DPAPI as a null pointer with length 0 and has to fail like the others.
  const std::string damaged[] = {
      sealed.substr(0, sealed.size() - 1),
      sealed.substr(0, sealed.size() / 2),
      std::string(sealed.size(), '\x42'),
      "",
  };
  for (const auto& bytes : damaged) {
    writeBytes(record, bytes);
    const auto loaded = loadPrivate(record);
    ASSERT_FALSE(loaded) << bytes.size() << " bytes";
    EXPECT_EQ(loaded.error().text, message::kDpapiFailed);
    // Loading must not repair or delete a damaged record, so the same bytes are still there.
    EXPECT_EQ(readBytes(record), bytes);
  }
}

// A caller can tell a record that was never saved from one that cannot be read by the error kind.
// The two missing directory levels appear because loading prepares the parent directory before it
// opens the file.
TEST_F(RecordsTest, MissingRecordIsNotFoundAndCreatesItsDirectory) {
  const fs::path record = dir_ / "accounts" / "k" / "session.dpapi";
  const auto loaded = loadPrivate(record);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::kNotFound);
  EXPECT_TRUE(fs::is_directory(record.parent_path()));

  // Any other failure is not "does not exist".
  writeBytes(dir_ / "junk.dpapi", "junk");
  EXPECT_EQ(loadPrivate(dir_ / "junk.dpapi").error().kind, ErrorKind::kFailure);
}

TEST_F(RecordsTest, SealedOutputOverTheLimitIsRefused) {
  // Sealing adds DPAPI's own data to the text, so an input of exactly the limit comes out above
  // it. The check is on the sealed size, which is what a later load has to accept.
  const auto sealed = protect(std::string(kMaxRecordBytes, 'a'), false);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text, message::kSealedTooLarge);
  const auto unsealed = protect(protect("secret", false).value(), true);
  EXPECT_EQ(unsealed.value(), "secret");
}

TEST_F(RecordsTest, ReparsePointOnTheChainIsRefused) {
  const fs::path target = dir_ / "real";
  ASSERT_TRUE(safeDir(target));
  // A symbolic link needs a privilege on Windows 7 and a junction does not;
  // Wine 8 makes the first without reporting it and refuses the second.
  std::vector<fs::path> links;
  // Success of the call is not enough; the link has to be visible as a reparse point, or the
  // refusal could not be expected.
  if (CreateSymbolicLinkW((dir_ / "symlink").c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
      reportedAsReparsePoint(dir_ / "symlink"))
    links.push_back(dir_ / "symlink");
  if (makeJunction(dir_ / "junction", target) && reportedAsReparsePoint(dir_ / "junction"))
    links.push_back(dir_ / "junction");
  if (links.empty())
    GTEST_SKIP() << "this system reports neither a directory symbolic link nor a junction as a "
                    "reparse point; the walk is covered by ReparseChain.* in records_test.cpp";

  // Runs for whichever links could be made, one or both, and the trace names the one that failed.
  for (const auto& link : links) {
    SCOPED_TRACE(link.filename().string());
    const auto saved = savePrivate(link / "inner" / "x.dpapi", {{"a", 1}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, message::kReparsePoint);
    const auto loaded = loadPrivate(link / "x.dpapi");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, message::kReparsePoint);
  }
  EXPECT_FALSE(fs::exists(target / "inner")) << "nothing was written through a link";
}

TEST(RandomID, FortyEightFreshHexDigits) {
  const std::regex hex("^[0-9a-f]{48}$");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string id = randomID();
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  // Sixteen draws without a repeat: with 24 random bytes each, a duplicate would point to a broken
  // source rather than to chance.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace velkoran::storage
