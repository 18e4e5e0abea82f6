// The commands that change files, on the real volume under Wine: chunked
// uploads, the share modes of the files the engine holds, renames by handle,
// hard-linked files, the trash under other spellings, and folder copies.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/files/guard.hpp"
#include "win7-client/files/paths.hpp"
#include "win7-client/files/wine_store_test.hpp"

namespace velkoran::files {
namespace {

namespace fs = std::filesystem;

// Bytes of every value in no simple order.
std::string bytesOfLength(std::size_t size, std::uint32_t seed) {
  // The same size and seed give the same bytes on each call, so a test can build the content again
  // to compare with, and different seeds tell two chunks apart.
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761U + 1;
  for (char& c : out) {
    // One step of a linear congruential generator; the unsigned product wraps modulo 2^32, which
    // C++ defines. The top byte is taken because the low bits of such a generator repeat after a
    // short period.
    x = x * 1664525U + 1013904223U;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

json::Value chunkArgs(const std::string& path, std::string_view bytes, std::int64_t offset,
                      const std::string& expected) {
  // The digest is taken over the raw bytes, not over their encoded form in "data".
  json::Value args{{"path", path},
                   {"offset", offset},
                   {"data", protocol::encode(bytes)},
                   {"sha256", protocol::hash(bytes)}};
  // An empty `expected` leaves the key out altogether instead of sending an empty version; this is
  // the form for the chunk at offset 0, which creates the file.
  if (!expected.empty()) args["expected_version"] = expected;
  return args;
}

std::string narrow(std::wstring_view units) {
  // wchar_t is 16 bits wide on Windows, so the units are UTF-16 already and the cast changes the
  // type, not the data.
  return base::utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}

// What another opener of the file meets: ERROR_SUCCESS when it opened.
DWORD openError(const fs::path& file, DWORD access) {
  // This opener shares reading, writing and deleting, so it can't itself conflict with a handle
  // that is already open. ERROR_SHARING_VIOLATION therefore means that the other handle's share
  // mode rules out `access`. OPEN_EXISTING keeps the probe from creating a missing file.
  const HANDLE h =
      CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return ERROR_SUCCESS;
}

// A rename that worked is undone at once.
DWORD renameError(const fs::path& from, const fs::path& to) {
  // With no flags MoveFileExW neither replaces an existing `to` nor copies to another volume, so
  // this tries a plain rename. The error is read before another call can overwrite it.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return GetLastError();
  MoveFileExW(to.c_str(), from.c_str(), 0);
  return ERROR_SUCCESS;
}

// Unlike renameError, this does not undo a success: the file is gone then, so it suits a file
// whose deletion is expected to fail.
DWORD deleteError(const fs::path& file) {
  return DeleteFileW(file.c_str()) ? ERROR_SUCCESS : GetLastError();
}

// Runs `cmd.exe /c echo x>>"file"` as a process of its own and waits for
// it. True when it ran to its end; whether it appended shows in the file
// alone, as Wine's cmd.exe ends with 0 after a redirection it could not open.
bool appendFromAnotherProcess(const fs::path& file) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // On success the return value is the length without the terminating null; if the buffer is too
  // small it is the size needed, so a value of MAX_PATH or more means that `system` holds no
  // usable path.
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring shell = std::wstring(system, n) + L"\\cmd.exe";
  // CreateProcessW may write into the command line it is given, so this has to be a buffer of its
  // own and not a literal. The quotes keep a path with spaces in one piece.
  std::wstring line = L"cmd.exe /c echo x>>\"" + file.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The shell is named by its full path, so no search decides which cmd.exe runs. No handles are
  // inherited: the child has to open the file itself and so meets the share mode as a stranger
  // would.
  if (!CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process))
    return false;
  CloseHandle(process.hThread);
  // The wait is limited to a minute so that a hanging child fails the test instead of stopping the
  // run; it is then ended, and the caller gets false.
  const bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  return ended;
}

// The last element of the path's short (8.3) form as the system gives it.
std::string shortNameOf(const fs::path& path) {
  // The path has to exist, as the system looks the short name up on the volume. Where an entry has
  // no separate short name the long one comes back, so callers check that the result really
  // differs. A failure gives an empty string.
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  return lastNativeElement(narrow(std::wstring_view(buffer, n)));
}

// Moves the file's last write time one second back; its content stays.
bool writtenEarlier(const fs::path& file) {
  // Access to the attributes is enough to read and set the times; the data is never opened for
  // writing.
  const HANDLE h = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME written{};
  bool ok = GetFileTime(h, nullptr, nullptr, &written);
  ULARGE_INTEGER ticks{};
  // A FILETIME is a 64-bit count of 100 ns units split into two halves. Joining them lets the
  // subtraction borrow from the high half; 10,000,000 units make one second.
  ticks.LowPart = written.dwLowDateTime;
  ticks.HighPart = written.dwHighDateTime;
  ticks.QuadPart -= 10'000'000;
  written.dwLowDateTime = ticks.LowPart;
  written.dwHighDateTime = ticks.HighPart;
  // The time is set only if it could be read, as otherwise `written` would hold a meaningless
  // value; the handle is closed either way.
  ok = ok && SetFileTime(h, nullptr, nullptr, &written);
  CloseHandle(h);
  return ok;
}

// Case is folded and only the beginning is compared, so this holds for the trash folder's name,
// for names that merely start like it and for a relative path leading into it. A short (8.3) name
// that starts differently does not match.
bool trashLike(std::string_view name) {
  return base::toLower(name).starts_with(kTrashName);
}

// Adds to the store fixture what these tests share: ways to look at the volume without going
// through a command, and a hook that lets another program step in just before a rename.
class ChangesOnWine : public StoreOnWine {
 protected:
  // The native path the engine resolves a relative path to.
  std::string native(std::string_view relative) const {
    // Works on a copy, since the separators are changed to the native ones before the path is
    // joined to the root.
    std::string path(relative);
    for (char& c : path)
      if (c == '/') c = '\\';
    return joinNativePath(root_.Path, path);
  }
  // The file as a snapshot shows it: a failure prints its size and digest.
  std::string fileAt(std::string_view relative) const { return fileEntry(contentOf(at(relative))); }
  std::string versionOnDisk(std::string_view relative) const {
    // Asks the volume directly, so it also gives the version of an entry in the trash, which the
    // commands refuse to touch. A failure comes back as a text that equals no version, and a
    // failed comparison then prints the reason.
    const auto status = checkLeaf(guard_.volume, native(relative));
    return status ? fileVersion(*status) : "unreadable: " + status.error().text;
  }
  // Another program takes `relative` after the engine found it free, just
  // before the engine renames something there.
  void takeBeforeTheRename(std::string_view relative, std::function<void()> take) {
    // The old Move is copied into the wrapper before the wrapper takes its place, so calls still
    // reach the real rename. Calling this twice would stack the wrappers and run both `take`
    // functions; the store has to be wired anew in between.
    store_.Move = [move = store_.Move, watched = foldedNativePath(native(relative)),
                   take = std::move(take)](std::string_view from, std::string_view to,
                                           const std::optional<EntryInfo>& expected) {
      // Both sides are compared in folded form, so the engine's spelling of the destination need
      // not equal the one given here. `take` runs first, and the rename then meets the taken name.
      if (foldedNativePath(to) == watched) take();
      return move(from, to, expected);
    };
  }
  // The lines a folder copy's "tree_sha256" is the digest of, in the order
  // FindFirstFileW and FindNextFileW give the entries: depth-first, a
  // subfolder's files at its place, names beginning like the trash's left out.
  void digestLines(const fs::path& folder, const std::string& relative, std::string& lines) {
    // Each file adds its path, a null, the hash of its content and a newline. Called with an empty
    // `relative`, as for "src", the file "src/a/b.txt" goes in as "/a/b.txt", with a leading slash
    // and without the folder's own name. A folder without files adds nothing.
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
    // An ASSERT leaves just this call, not the test or the calls above it; the lines then stay
    // incomplete.
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << folder;
    do {
      const std::wstring name = found.cFileName;
      // "." and ".." must be skipped or the recursion would never end. In a do-while loop
      // `continue` goes on to the condition, so the next entry is still fetched.
      if (name == L"." || name == L".." || trashLike(narrow(name))) continue;
      const std::string path = relative + "/" + narrow(name);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        digestLines(folder / name, path, lines);
      } else {
        lines += path;
        lines.push_back('\0');
        lines += protocol::hash(contentOf(folder / name));
        lines.push_back('\n');
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  // A folder with files at two depths and an empty folder.
  void makeCollection() {
    fs::create_directories(at("collection/inner"));
    fs::create_directories(at("collection/empty"));
    put(at("collection/top.txt"), "top");
    put(at("collection/inner/deep.bin"), bytesOfLength(5000, 9));
  }
};

TEST_F(ChangesOnWine, AChunkedUploadLandsWholeAndEachAnswerGivesTheFilesVersion) {
  // Three full chunks and a rest of 1000 bytes, so that the last chunk is a short one if a chunk
  // is longer than that.
  const std::string content = bytesOfLength(3 * kWriteChunk + 1000, 1);
  std::int64_t offset = 0;
  std::string version;
  // In the first round `version` is empty and the offset 0, which creates the file; later rounds
  // append and hand back the version that the previous answer gave.
  while (offset < static_cast<std::int64_t>(content.size())) {
    SCOPED_TRACE(offset);
    const std::string piece = content.substr(static_cast<std::size_t>(offset), kWriteChunk);
    const json::Value answer = call("file.write", chunkArgs("upload.bin", piece, offset, version));
    // An ASSERT, as the next offset and version are read from this answer and the loop could not
    // go on without them.
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["written"], piece.size());
    EXPECT_EQ(answer["offset"], offset + static_cast<std::int64_t>(piece.size()));
    EXPECT_EQ(answer["chunk_sha256"], protocol::hash(piece));
    const json::Value stat = call("file.stat", {{"path", "upload.bin"}});
    // The file has to equal the beginning of the content up to the size file.stat reports.
    // Together with the check of the offset below, this shows that nothing but the chunks sent so
    // far is on disk.
    EXPECT_EQ(fileAt("upload.bin"), fileEntry(content.substr(0, stat["size"].get<std::size_t>())));
    EXPECT_EQ(answer["version"], stat["version"]);
    EXPECT_EQ(answer["offset"], stat["size"]);
    offset = answer["offset"].get<std::int64_t>();
    version = answer["version"];
  }
  EXPECT_EQ(offset, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(fileAt("upload.bin"), fileEntry(content));
  // The version from the last chunk's answer must still hold after the upload, or this command
  // would be refused.
  const json::Value whole =
      call("file.hash", {{"path", "upload.bin"}, {"expected_version", version}});
  EXPECT_EQ(whole["sha256"], protocol::hash(content));
}

TEST_F(ChangesOnWine, AnAppendThatDoesNotContinueWhatWasSeenIsRefusedAndTheFileStays) {
  const std::string first = bytesOfLength(kWriteChunk, 2);
  const std::string second = bytesOfLength(100, 3);
  // The file is built from two chunks so that `firstVersion` is a real version of this file that
  // the second chunk has outdated.
  const std::string firstVersion =
      call("file.write", chunkArgs("upload.bin", first, 0, ""))["version"];
  const std::string current =
      call("file.write", chunkArgs("upload.bin", second, kWriteChunk, firstVersion))["version"];
  const std::string written = first + second;
  const auto size = static_cast<std::int64_t>(written.size());
  ASSERT_EQ(fileAt("upload.bin"), fileEntry(written));

  // The data is "more" but the digest belongs to "mores", so the two cannot match.
  auto otherDigest = chunkArgs("upload.bin", "more", size, current);
  otherDigest["sha256"] = protocol::hash("mores");
  // The valid call would be "more" at `size` with `current`; each case departs from it in one
  // point, so the code it gets can be put down to that point. The offsets are one byte off in
  // either direction. The oversized chunk has a correct digest and still gets the code of a
  // mismatch.
  const struct {
    const char* what;
    json::Value args;
    std::string_view code;
  } cases[] = {
      {"an earlier chunk's version", chunkArgs("upload.bin", "more", size, firstVersion),
       message::kVersionChanged},
      {"no version", chunkArgs("upload.bin", "more", size, ""), message::kVersionChanged},
      {"short of the end", chunkArgs("upload.bin", "more", size - 1, current),
       message::kVersionChanged},
      {"past the end", chunkArgs("upload.bin", "more", size + 1, current),
       message::kVersionChanged},
      {"a digest of other bytes", otherDigest, message::kChunkHashMismatch},
      {"more than one chunk",
       chunkArgs("upload.bin", bytesOfLength(kWriteChunk + 1, 4), size, current),
       message::kChunkHashMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal("file.write", c.args), c.code);
    EXPECT_EQ(fileAt("upload.bin"), fileEntry(written));
    // The version is compared as well as the content, since it also changes when the file is
    // written to without a visible difference.
    EXPECT_EQ(versionOf("upload.bin"), current);
  }

  // Offset 0 only ever creates.
  const auto again = attempt("file.write", chunkArgs("upload.bin", "more", 0, ""));
  // error() may be read only if the command failed, so a success has to end the test here.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kExists) << again.error().text;
  EXPECT_EQ(fileAt("upload.bin"), fileEntry(written));

  // Written to since at the same size: the version's time tells.
  ASSERT_TRUE(writtenEarlier(at("upload.bin")));
  const std::string touched = versionOf("upload.bin");
  ASSERT_NE(touched, current);
  EXPECT_EQ(refusal("file.write", chunkArgs("upload.bin", "more", size, current)),
            message::kVersionChanged);
  EXPECT_EQ(fileAt("upload.bin"), fileEntry(written));
  // The same chunk passes with the new version, which shows that the refusal above was due to the
  // version alone.
  call("file.write", chunkArgs("upload.bin", "more", size, touched));
  EXPECT_EQ(fileAt("upload.bin"), fileEntry(written + "more"));
}

// While the engine holds a file (a chunk being written, the source of a
// copy), another opener can read it but neither write, rename nor delete it,
// in this process or another; once the command ends, all of that works.
TEST_F(ChangesOnWine, AFileTheEngineHoldsCanBeReadButNotWrittenRenamedOrDeleted) {
  std::string source, chunk;
  for (int i = 0; i < 20; ++i) source += "source line " + std::to_string(i) + "\n";
  for (int i = 0; i < 10; ++i) chunk += "chunk line " + std::to_string(i) + "\n";
  put(at("source.bin"), source);
  // The engine reports named steps through store_.Reached. Each case gives the step at which the
  // engine holds a file, the command that gets there and the file to probe.
  const struct {
    std::string_view step;
    std::string action;
    json::Value args;
    std::string held;     // the file the engine holds at that step
    std::string content;  // its content throughout
  } cases[] = {
      {"write.flushed", "file.write", chunkArgs("upload.bin", chunk, 0, ""), "upload.bin", chunk},
      {"copy.part-flushed",
       "file.copy",
       {{"path", "source.bin"},
        {"destination", "copy.bin"},
        {"expected_version", versionOf("source.bin")}},
       "source.bin",
       source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const fs::path file = at(c.held);
    bool reached = false;
    // The probes run inside the command, while the engine's handle is open. The lambda refers to
    // this round's locals, so it has to be taken out of the store before the round ends.
    store_.Reached = [&](std::string_view step) {
      if (step != c.step) return;
      reached = true;
      EXPECT_EQ(openError(file, GENERIC_READ), ERROR_SUCCESS);
      EXPECT_EQ(openError(file, GENERIC_WRITE), ERROR_SHARING_VIOLATION);
      EXPECT_EQ(renameError(file, at("renamed.bin")), ERROR_SHARING_VIOLATION);
      EXPECT_EQ(deleteError(file), ERROR_SHARING_VIOLATION);
      // True says only that cmd.exe ran to its end; the content read next shows whether the append
      // was kept out.
      EXPECT_TRUE(appendFromAnotherProcess(file));
      EXPECT_EQ(contentOf(file), c.content) << "another process wrote to it";
    };
    call(c.action, c.args, "held-command");
    store_.Reached = nullptr;
    // Without this the test would pass without a single probe if the step were never reported.
    EXPECT_TRUE(reached);
    EXPECT_EQ(contentOf(file), c.content);
    if (c.action == "file.copy") {
      EXPECT_EQ(contentOf(at("copy.bin")), source);
    }

    // The same opener, and the same other process, once the engine let go.
    EXPECT_EQ(openError(file, GENERIC_WRITE), ERROR_SUCCESS);
    EXPECT_TRUE(appendFromAnotherProcess(file));
    // cmd.exe writes the "x" without a trailing blank, as none stands before the ">>", and ends
    // the line with CR LF. Exactly one such line shows that the append made during the command
    // left nothing behind.
    EXPECT_EQ(contentOf(file), c.content + "x\r\n");
  }
}

TEST_F(ChangesOnWine, AFolderWithContentMovesWholeToItsNewName) {
  fs::create_directories(at("shelf"));
  // A new name beside the old one, a place inside another folder, and a name with a space and
  // capitals. The collection is made anew in each round because the round before moved it away.
  for (const std::string destination : {"renamed", "shelf/collection", "shelf/Other Name"}) {
    SCOPED_TRACE(destination);
    makeCollection();
    std::map<std::string, std::string> expected;
    // The expected state is the present one with the first ten characters, the length of
    // "collection", exchanged: "collection/inner/deep.bin" becomes "renamed/inner/deep.bin".
    // Results of earlier rounds such as "shelf/collection" do not start with the name and stay as
    // they are.
    for (const auto& [path, content] : snapshot())
      expected[path.starts_with("collection") ? destination + path.substr(10) : path] = content;
    const json::Value moved = call("file.move", {{"path", "collection"},
                                                 {"destination", destination},
                                                 {"expected_version", versionOf("collection")}});
    EXPECT_EQ(moved["moved"], true);
    EXPECT_EQ(moved["destination"], destination);
    EXPECT_EQ(snapshot(), expected);
  }
}

TEST_F(ChangesOnWine, AMoveOrCopyThatWouldReplaceOrNestItsSourceChangesNothing) {
  makeCollection();
  put(at("note.txt"), "note");
  put(at("other.txt"), "other");
  const std::string collection = shortNameOf(at("collection"));
  // If there were no short name of its own, the cases built from it would only repeat the plain
  // spelling and prove nothing about the other one.
  ASSERT_FALSE(collection.empty());
  ASSERT_NE(collection, "collection");  // the system's 8.3 name, another spelling
  // A destination that differs from the source in case alone counts as taken for a file, but as
  // inside the source for a folder. "collection/empty" exists and also lies inside its source; the
  // code for the nesting is the one that is given.
  const struct {
    std::string action;
    std::string source;
    std::string destination;
    std::string_view code;
  } cases[] = {
      {"file.move", "note.txt", "other.txt", message::kDestinationExists},
      {"file.move", "note.txt", "Note.TXT", message::kDestinationExists},
      {"file.copy", "note.txt", "NOTE.txt", message::kDestinationExists},
      {"file.move", "collection", "COLLECTION", message::kInsideSource},
      {"file.move", "collection", "collection/inner/moved", message::kInsideSource},
      {"file.move", "collection", "Collection/Inner/moved", message::kInsideSource},
      {"file.move", "collection", collection + "/inner/moved", message::kInsideSource},
      {"file.move", "collection", "collection/empty", message::kInsideSource},
      {"file.copy", "collection", "collection/inner/copied", message::kInsideSource},
      {"file.copy", "collection", collection + "/copied", message::kInsideSource},
  };
  // Taken once for all cases: as none of them may change anything, each one starts from this same
  // state.
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.source + " -> " + c.destination);
    EXPECT_EQ(refusal(c.action,
                      {{"path", c.source},
                       {"destination", c.destination},
                       {"expected_version", versionOf(c.source)}},
                      "nesting-copy"),
              c.code);
    EXPECT_EQ(snapshot(), before);
  }
}

// The engine looks before it renames; a name taken in between is left alone
// by the rename, which never replaces.
TEST_F(ChangesOnWine, AMoveOntoANameTakenAfterTheEngineLookedFailsAndChangesNothing) {
  // All four pairs are tried: a file or a folder as the source, and a file or a folder taking its
  // destination.
  for (const bool sourceIsFolder : {false, true})
    for (const bool takenByFolder : {false, true}) {
      SCOPED_TRACE(std::string(sourceIsFolder ? "folder" : "file") + " onto a " +
                   (takenByFolder ? "folder" : "file"));
      makeCollection();
      put(at("note.txt"), "note");
      const std::string source = sourceIsFolder ? "collection" : "note.txt";
      // The state expected afterwards is the one before plus the intruder's entry: the source
      // stays where it was and the intruder keeps its content.
      auto expected = snapshot();
      expected["taken"] = takenByFolder ? std::string(kFolderEntry) : fileEntry("intruder");
      takeBeforeTheRename("taken", [&] {
        if (takenByFolder)
          fs::create_directory(at("taken"));
        else
          put(at("taken"), "intruder");
      });
      EXPECT_EQ(refusal("file.move", {{"path", source},
                                      {"destination", "taken"},
                                      {"expected_version", versionOf(source)}}),
                message::kMoveFailed);
      EXPECT_EQ(snapshot(), expected);
      // The wrapper around Move refers to this round's variables, so it must not live on into the
      // next round, where takeBeforeTheRename would wrap it again.
      wireNativeGuard(store_, guard_);
      // The name has to be free again when the engine looks in the next round, or the move would
      // be refused before it ever reached the rename.
      fs::remove_all(at("taken"));
    }
}

TEST_F(ChangesOnWine, AHardLinkedFileIsNeitherCopiedMovedNorTrashedNorCopiedWithItsFolder) {
  fs::create_directories(at("docs"));
  put(at("docs/linked.txt"), "shared content");
  put(at("docs/plain.txt"), "plain");
  // The second name lies outside "docs", so the copy of that folder meets the linked file without
  // meeting its twin.
  ASSERT_TRUE(CreateHardLinkW(at("twin.txt").c_str(), at("docs/linked.txt").c_str(), nullptr));
  // A copy and a move of the same file are refused with different codes. The last case names the
  // folder, where one linked file inside is enough to refuse the whole copy. An empty destination
  // marks the command that takes none.
  const struct {
    std::string action;
    std::string path;
    std::string destination;
    std::string_view code;
  } cases[] = {
      {"file.copy", "docs/linked.txt", "copied.txt", message::kLinkOrDirectory},
      {"file.move", "docs/linked.txt", "moved.txt", message::kReparseOrHardlink},
      {"file.trash", "docs/linked.txt", "", message::kReparseOrHardlink},
      {"file.copy", "docs", "docs-copy", message::kLinkOrDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    json::Value args{{"path", c.path}, {"expected_version", versionOf(c.path)}};
    if (!c.destination.empty()) args["destination"] = c.destination;
    EXPECT_EQ(refusal(c.action, args, "linked-1"), c.code);
    if (!c.destination.empty()) {
      EXPECT_FALSE(fs::exists(at(c.destination)));
    }
    EXPECT_EQ(contentOf(at("docs/linked.txt")), "shared content");
    EXPECT_EQ(contentOf(at("twin.txt")), "shared content");
    const auto twin = checkLeaf(guard_.volume, native("twin.txt"));
    ASSERT_TRUE(twin) << twin.error().text;
    // Still two links: neither name was removed or replaced by a separate file, which equal
    // contents alone would not show.
    EXPECT_EQ(twin->links, 2u);
  }
  EXPECT_FALSE(fs::exists(at(".velkoran-trash/linked-1")));
  EXPECT_EQ(contentOf(at("docs/plain.txt")), "plain");
}

TEST_F(ChangesOnWine, ATrashedEntryComesBackWithItsContentAndVersion) {
  put(at("doc.txt"), bytesOfLength(6000, 7));
  makeCollection();
  for (const std::string path : {"doc.txt", "collection"}) {
    SCOPED_TRACE(path);
    // Gives "trash-doc" and "trash-col", so the two rounds use different entries in the trash.
    const std::string id = "trash-" + path.substr(0, 3);
    const std::string version = versionOf(path);
    auto before = snapshot();
    const json::Value trashed =
        call("file.trash", {{"path", path}, {"expected_version", version}}, id);
    EXPECT_EQ(trashed["trash_id"], id);
    EXPECT_EQ(trashed["path"], path);
    // An entry lies directly in the trash folder under the id of the command that put it there,
    // and the journal keeps this native path beside the original relative one.
    const std::string stored = joinNativePath(native(std::string(kTrashName)), id);
    EXPECT_EQ(journal_[id], (TrashRecord{root_.ID, path, stored}));
    EXPECT_FALSE(fs::exists(at(path)));
    // The entry keeps its version in the trash. It is read from the volume because file.stat
    // refuses paths in there.
    EXPECT_EQ(versionOnDisk(std::string(kTrashName) + "/" + id), version);

    const json::Value restored = call("file.restore", {{"path", path}, {"trash_id", id}});
    EXPECT_EQ(restored["restored"], true);
    EXPECT_EQ(versionOf(path), version);
    EXPECT_FALSE(fs::exists(at(std::string(kTrashName) + "/" + id)));
    auto after = snapshot();
    // Entries of the trash are dropped on both sides, as the trash folder may remain after its
    // entry has gone back.
    std::erase_if(before, [](const auto& entry) { return trashLike(entry.first); });
    std::erase_if(after, [](const auto& entry) { return trashLike(entry.first); });
    EXPECT_EQ(after, before);
  }
}

class TrashOnWine : public ChangesOnWine {
 protected:
  // Trashes "doc.txt" and learns the short names of the trash and its entry.
  void SetUp() override {
    ChangesOnWine::SetUp();
    // A fatal failure in the base SetUp ends just that function, so it has to be asked for here
    // before the store is used.
    if (HasFatalFailure()) return;
    put(at("doc.txt"), "trashed content");
    call("file.trash", {{"path", "doc.txt"}, {"expected_version", versionOf("doc.txt")}}, id_);
    // The short names can be looked up only now, since the trash and its entry have to exist on
    // the volume first.
    trash_ = shortNameOf(at(std::string(kTrashName)));
    entry_ = shortNameOf(at(std::string(kTrashName) + "/" + id_));
    ASSERT_FALSE(trash_.empty());
    // The short name must not begin like the trash's own name; otherwise comparing names would be
    // enough to recognise it and the tests would show nothing more.
    ASSERT_FALSE(trashLike(trash_)) << trash_;
    ASSERT_NE(entry_, id_);
    // The short names reach the trash on the volume.
    ASSERT_EQ(contentOf(at(trash_ + "/" + entry_)), "trashed content");
  }

  // At 18 characters the id is too long for an 8.3 name, so its short name has to differ from it.
  const std::string id_ = "trashed-entry-0001";
  std::string trash_;  // the trash folder's short name
  std::string entry_;  // the trashed entry's short name
};

TEST_F(TrashOnWine, NoCommandReachesOrFillsTheTrashThroughAnotherSpelling) {
  put(at("other.txt"), "other");
  // The commands below carry the real versions, so that an outdated version cannot be the reason
  // for a refusal.
  const std::string entryVersion = versionOnDisk(trash_ + "/" + id_);
  const std::string trashVersion = versionOnDisk(trash_);
  const std::string otherVersion = versionOf("other.txt");
  std::vector<std::pair<std::string, json::Value>> commands;
  // Three spellings of the trash folder, with 12 commands on the folder and 8 on each of two
  // spellings of its entry: 28 for each folder spelling, 84 in all.
  for (const std::string& folder :
       {trash_, base::toLower(trash_), std::string(".VELKORAN-TRASH")}) {
    commands.insert(
        commands.end(),
        {{"file.list", {{"path", folder}}},
         {"file.search", {{"path", folder}, {"query", "trash"}}},
         {"file.search", {{"path", folder}, {"recursive", true}}},
         {"file.mkdir", {{"path", folder + "/made"}}},
         {"file.write", chunkArgs(folder + "/new.txt", "new", 0, "")},
         {"file.move",
          {{"path", "other.txt"},
           {"destination", folder + "/other.txt"},
           {"expected_version", otherVersion}}},
         {"file.copy",
          {{"path", "other.txt"}, {"destination", folder}, {"expected_version", otherVersion}}},
         {"file.move",
          {{"path", folder}, {"destination", "emptied"}, {"expected_version", trashVersion}}},
         {"file.trash", {{"path", folder}, {"expected_version", trashVersion}}},
         // Below a folder that is not there yet.
         {"file.mkdir", {{"path", folder + "/missing/made"}}},
         {"file.write", chunkArgs(folder + "/missing/new.txt", "new", 0, "")},
         {"file.move",
          {{"path", "other.txt"},
           {"destination", folder + "/missing/other.txt"},
           {"expected_version", otherVersion}}}});
    // The entry is named by its id and by its short name. The write appends at offset 15, the
    // length of "trashed content", so apart from the path it would be a chunk that continues the
    // file.
    for (const std::string& inside : {folder + "/" + id_, folder + "/" + entry_})
      commands.insert(
          commands.end(),
          {{"file.stat", {{"path", inside}}},
           {"file.read", {{"path", inside}, {"expected_version", entryVersion}, {"offset", 0}}},
           {"file.hash", {{"path", inside}, {"expected_version", entryVersion}}},
           {"file.write", chunkArgs(inside, "more", 15, entryVersion)},
           {"file.move",
            {{"path", inside}, {"destination", "back.txt"}, {"expected_version", entryVersion}}},
           {"file.copy",
            {{"path", inside}, {"destination", "copy.txt"}, {"expected_version", entryVersion}}},
           {"file.trash", {{"path", inside}, {"expected_version", entryVersion}}},
           {"file.restore", {{"path", inside}, {"trash_id", id_}}}});
  }
  const auto before = snapshot();
  const auto journal = journal_;
  for (const auto& [action, args] : commands) {
    SCOPED_TRACE(action + " " + args.dump());
    // The code has to be the one for the path in each case, including paths whose parent folder is
    // missing: a different code would mean that the command got past the check of the path.
    EXPECT_EQ(refusal(action, args, "through-short-name"), message::kInvalidRelativePath);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(journal_, journal);
}

// A folder in the trash that is missing when the engine checks the path and
// there when it pins the path's folder: the command must still stay out.
TEST_F(TrashOnWine, AFolderAppearingInTheTrashAfterTheCheckIsNotFilled) {
  const std::string appearing = std::string(kTrashName) + "/missing";
  // Pin is wrapped as takeBeforeTheRename wraps Move. The path is watched under its short
  // spelling, which the command uses, while the folder is made under the real name;
  // create_directory does not fail if it is there already.
  store_.Pin = [pin = store_.Pin, watched = foldedNativePath(native(trash_ + "/missing")),
                folder = at(appearing)](std::string_view directory) {
    if (foldedNativePath(directory) == watched) fs::create_directory(folder);
    return pin(directory);
  };
  EXPECT_EQ(refusal("file.mkdir", {{"path", trash_ + "/missing/made"}}),
            message::kInvalidRelativePath);
  EXPECT_FALSE(fs::exists(at(appearing + "/made")));
}

TEST_F(ChangesOnWine, AFolderCopyMatchesItsSourceAndItsDigestFollowsTheDirectoryOrder) {
  // The names put '-', '.' and '/' after the same "a", where a walk through the folders and the
  // byte order of whole paths differ. One folder within the source is named like the trash and
  // must not be copied.
  for (const char* folder : {"src/a/deep", "src/empty", "src/a/.velkoran-trash"})
    fs::create_directories(at(folder));
  const std::map<std::string, std::string> files = {
      {"src/a/b.txt", "bee"},
      {"src/a/deep/leaf.bin", bytesOfLength(9000, 8)},
      {"src/a-b.txt", "dash"},
      {"src/a.txt", "dot"},
      {"src/Zed.txt", ""},
      {"src/\xC3\xA9t\xC3\xA9.txt", "summer"},
      {"src/a/.velkoran-trash/kept-out.txt", "not copied"},
  };
  // Sums the files that are to be copied: 3 + 9000 + 4 + 3 + 0 + 6 = 9016 bytes in six files,
  // without the one in the folder named like the trash.
  std::int64_t bytes = 0;
  for (const auto& [path, content] : files) {
    put(at(path), content);
    if (!path.contains(kTrashName)) bytes += static_cast<std::int64_t>(content.size());
  }

  std::string lines;
  digestLines(at("src"), "", lines);
  const json::Value copied =
      call("file.copy",
           {{"path", "src"}, {"destination", "dst"}, {"expected_version", versionOf("src")}},
           "tree-copy-1");
  EXPECT_EQ(copied["copied"], true);
  EXPECT_EQ(copied["files"], 6);
  EXPECT_EQ(copied["size"], bytes);
  EXPECT_EQ(copied["tree_sha256"], protocol::hash(lines));

  std::map<std::string, std::string> source, copy;  // by the path inside the folder
  for (const auto& [path, content] : snapshot()) {
    if (path.starts_with("src/") && !path.contains(kTrashName)) source[path.substr(4)] = content;
    if (path.starts_with("dst/")) copy[path.substr(4)] = content;
    EXPECT_FALSE(path.contains(kPartInfix)) << path;
  }
  // Compares the folders too, which neither the digest nor the number of files covers.
  EXPECT_EQ(copy, source);
  // Equal maps would not reveal an empty folder that was missing from both.
  EXPECT_TRUE(copy.contains("empty"));

  // The search of the source: every entry once, in byte order of the path.
  const json::Value found =
      call("file.search", {{"path", "src"}, {"recursive", true}, {"limit", 200}});
  // The source has nine entries, three folders and six files, well below the limit of 200, so one
  // page has to hold them all.
  EXPECT_EQ(found["page_complete"], true);
  std::vector<std::string> paths;
  for (const json::Value& item : found["items"]) {
    const std::string path = item["path"];
    paths.push_back(path);
    const auto entry = source.find(path.substr(4));
    // Entries named like the trash were left out of `source`, so the search fails here if it
    // returns one of them.
    ASSERT_NE(entry, source.end()) << path;
    const bool folder = entry->second == kFolderEntry;
    EXPECT_EQ(item["directory"], folder) << path;
    if (!folder) {
      EXPECT_EQ(item["size"], files.at(path).size()) << path;
    }
  }
  // std::string compares its characters as unsigned bytes, so the map's order is the byte order:
  // "a-b.txt", "a.txt", then "a/b.txt", as '-' is 0x2D, '.' 0x2E and '/' 0x2F.
  std::vector<std::string> expected;
  for (const auto& entry : source)
    expected.push_back("src/" + entry.first);  // a map is in byte order
  EXPECT_EQ(paths, expected);
  // The two ends are also checked against fixed names. 'Z' (0x5A) sorts before 'a' (0x61), which
  // an order ignoring case would reverse, and 0xC3 sorts after all ASCII, which a comparison of
  // signed bytes would reverse.
  EXPECT_EQ(paths.front(), "src/Zed.txt");
  EXPECT_EQ(paths.back(), "src/\xC3\xA9t\xC3\xA9.txt");
}

}  // namespace
}  // namespace velkoran::files
