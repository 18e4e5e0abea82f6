// Sealed record files on DPAPI, replaced atomically.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <array>

#include "security/core/protocol.hpp"
#include "win7-client/base/handles_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/base/win32_error_windows.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::storage {
namespace {

namespace fs = std::filesystem;

// Writes the whole view or returns the first error, dropping from the front what each WriteFile
// reports as written. An empty view succeeds without a write.
Status writeAll(HANDLE file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a DWORD length; capping a chunk at 1 MiB keeps the cast from cutting off a
    // larger size_t.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr))
      return std::unexpected(base::systemError("write", path, GetLastError()));
    bytes.remove_prefix(written);
  }
  return {};
}

// Reads at most `limit` bytes; a longer file shows up as `limit` bytes read.
Result<std::string> readAtMost(const fs::path& path, size_t limit) {
  base::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(base::systemError("open", path, GetLastError()));
  std::string content;
  std::array<char, 64 * 1024> buffer;
  while (content.size() < limit) {
    DWORD got = 0;
    // The last read is shortened to what the limit leaves. With a limit of 1 MiB + 1, sixteen full
    // buffers of 64 KiB leave 1 byte to ask for, and getting that byte tells the caller that the
    // file is too long.
    const DWORD want = static_cast<DWORD>(std::min(buffer.size(), limit - content.size()));
    if (!ReadFile(file.get(), buffer.data(), want, &got, nullptr))
      return std::unexpected(base::systemError("read", path, GetLastError()));
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    content.append(buffer.data(), got);
  }
  return content;
}

// A reader holds a record only for a moment, yet while any handle is open the
// record cannot be replaced, not even with delete sharing: that moment is
// waited out rather than failing the save.
constexpr ULONGLONG kReplaceWaitMs = 2000;
constexpr DWORD kReplacePauseMs = 10;

bool replace(const fs::path& from, const fs::path& to) {
  const ULONGLONG start = GetTickCount64();
  // Tries at least once, then about every 10 ms until 2 s have passed. Access denied can also mean
  // a lasting lack of permission, which therefore fails only after the full wait; other errors
  // fail at once.
  while (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        GetTickCount64() - start >= kReplaceWaitMs)
      return false;
    Sleep(kReplacePauseMs);
  }
  return true;
}

// Wine's DPAPI opens the enhanced RSA provider for every call and loads its
// module again each time, which took six of a seal's seven milliseconds; a
// context held for the life of the process keeps the module loaded. Windows
// seals through LSA, where the held context costs nothing.
void keepProviderLoaded() {
  // A function-local static, so the context is acquired once even when several threads arrive
  // together. A failed acquire leaves 0 and is not tried again: holding the context only saves
  // time, and sealing goes on without it.
  static const HCRYPTPROV held = [] {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT))
      provider = 0;
    return provider;
  }();
  (void)held;
}

}  // namespace

// Seals, or unseals when the flag is set, with the current user's DPAPI keys. The size limit
// applies to the output in both directions, and a DPAPI failure gives the same message whatever
// its cause.
Result<std::string> protect(std::string_view data, bool unseal) {
  // DATA_BLOB counts its bytes in a DWORD, so a larger size would be cut off by the cast below.
  if (data.size() > MAXDWORD) return fail(std::string(message::kDpapiFailed));
  keepProviderLoaded();
  DATA_BLOB in{static_cast<DWORD>(data.size()),
               data.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{};
  // With the UI forbidden, a call that would need a prompt fails instead of waiting for a user.
  const BOOL ok =
      unseal ? CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                  CRYPTPROTECT_UI_FORBIDDEN, &out)
             : CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &out);
  if (!ok) return fail(std::string(message::kDpapiFailed));
  // DPAPI allocates the output with LocalAlloc and leaves freeing it to the caller. Owning it
  // before the size check frees it on the refusal path too.
  const base::UniqueLocalMemory owned(out.pbData);
  if (out.cbData > kMaxRecordBytes) return fail(std::string(message::kSealedTooLarge));
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

Status safeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + base::fromPath(dir) + ": " + ec.message());
  return refuseReparseChain(dir, [](const fs::path& p) -> std::optional<std::uint32_t> {
    const DWORD attributes = GetFileAttributesW(p.c_str());
    // Attributes that cannot be read are passed on as nullopt, which the walk refuses just like a
    // link.
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return attributes;
  });
}

Status savePrivate(const fs::path& path, const json::Value& value) {
  // Invalid UTF-8 in a text is written as U+FFFD rather than failing the save.
  return savePrivateText(path, value.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

Status savePrivateText(const fs::path& path, std::string_view json) {
  if (auto ok = safeDir(path.parent_path()); !ok) return ok;
  // Sealed before any file is created, so a failure here leaves nothing to clean up.
  auto sealed = protect(json, false);
  if (!sealed) return std::unexpected(sealed.error());

  // The temporary file lies beside the record, so the move stays within one directory. The random
  // part keeps two saves of the same record from sharing a name: r.dpapi gets a dot, 48 hex digits
  // and .new.
  std::string suffix = ".";
  suffix += randomID();
  suffix += ".new";
  fs::path temporary = path;
  temporary += base::toPath(suffix);
  {
    // CREATE_NEW fails rather than reusing an existing file, and the zero share mode keeps other
    // handles out during the write.
    base::UniqueFile file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
      return std::unexpected(base::systemError("create", temporary, GetLastError()));
    Status written = writeAll(file.get(), *sealed, temporary);
    // Flushed before the move, so the record's name does not come to stand for data that is still
    // only in the cache.
    if (written && !FlushFileBuffers(file.get()))
      written = std::unexpected(base::systemError("flush", temporary, GetLastError()));
    if (!written) {
      // The handle shares nothing, so the file cannot be deleted until it is closed.
      file.reset();
      DeleteFileW(temporary.c_str());
      return written;
    }
  }
  // The block above has closed the temporary file, which could not be moved while open. Until the
  // move succeeds the old record stays as it was.
  if (!replace(temporary, path)) {
    DeleteFileW(temporary.c_str());
    return fail(std::string(message::kCommitFailed));
  }
  return {};
}

Result<std::string> loadPrivateText(const fs::path& path) {
  if (auto ok = safeDir(path.parent_path()); !ok) return std::unexpected(ok.error());
  auto content = readAtMost(path, kMaxRecordBytes + 1);
  if (!content) return std::unexpected(content.error());
  if (content->size() > kMaxRecordBytes) return fail(std::string(message::kRecordTooLarge));
  // Records that must not stay in memory as plain text are unsealed on every load. The others
  // share one table for the process, but the file is still read each time, since its bytes decide
  // whether the kept text can be used.
  if (!keepsUnsealed(path)) return protect(*content, true);
  static UnsealedRecords unsealed;
  return unsealed.text(path, *content,
                       [](std::string_view sealed) { return protect(sealed, true); });
}

Result<json::Value> loadPrivate(const fs::path& path) {
  auto plain = loadPrivateText(path);
  if (!plain) return std::unexpected(plain.error());
  // Parsing with exceptions off returns a discarded value for bad JSON, which becomes an ordinary
  // error below.
  json::Value value = json::Value::parse(*plain, nullptr, false);
  if (value.is_discarded()) return fail("record " + base::fromPath(path) + " is not valid JSON");
  return value;
}

std::string randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  // The null algorithm handle is valid only together with the system-preferred flag. Zero is
  // success; any other status goes to fatal, as the return type has no room for an error.
  if (n > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                               static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    base::fatal(message::kRandomUnavailable);
  return bytes;
}

std::string randomID() { return protocol::hex(randomBytes(24)); }

}  // namespace velkoran::storage
