#include "win7-client/files/volume_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win7-client/base/handles_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/base/win32_error_windows.hpp"

namespace velkoran::files {
namespace {

using files::EntryInfo;
using files::NativeHandle;

constexpr DWORD kFinalPathUnits = 32768;
constexpr DWORD kMaxChunk = 1 << 30;

std::string narrow(const wchar_t* units, std::size_t length) {
  return base::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(units), length));
}

HANDLE native(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

Error lastError(std::string_view op, std::string_view path) {
  return base::systemError(op, base::toPath(path), GetLastError());
}

Error lastError(std::string_view op) {
  return base::systemError(op, GetLastError());
}

std::int64_t ticks(FILETIME t) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.dwHighDateTime) << 32 |
                                   t.dwLowDateTime);
}

Result<EntryInfo> informationOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info))
    return std::unexpected(lastError("file information"));
  EntryInfo entry;
  entry.attributes = info.dwFileAttributes;
  entry.volumeSerial = info.dwVolumeSerialNumber;
  entry.fileIndex = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  entry.links = info.nNumberOfLinks;
  entry.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                         info.nFileSizeLow);
  entry.lastWrite = ticks(info.ftLastWriteTime);
  entry.special = GetFileType(handle) != FILE_TYPE_DISK;
  return entry;
}

bool driveRoot(const std::wstring& path) {
  return path.size() == 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

class WindowsVolume final : public files::Volume {
 public:
  Result<std::string> fullPath(std::string_view path) override {
    const std::wstring given = base::w(path);
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(buffer.size()),
                                       buffer.data(), nullptr);
      if (n == 0) return std::unexpected(lastError("full path of", path));
      if (n < buffer.size()) return narrow(buffer.data(), n);
      buffer.resize(n);
    }
  }

  Result<NativeHandle> open(std::string_view path, std::uint32_t access, std::uint32_t share,
                            std::uint32_t disposition, std::uint32_t flags) override {
    const HANDLE h =
        CreateFileW(base::w(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastError("open", path));
    return reinterpret_cast<NativeHandle>(h);
  }

  Result<EntryInfo> information(NativeHandle handle) override { return informationOf(native(handle)); }

  Result<std::string> finalPath(NativeHandle handle) override {
    std::vector<wchar_t> buffer(kFinalPathUnits);
    const DWORD n = GetFinalPathNameByHandleW(native(handle), buffer.data(), kFinalPathUnits, 0);
    if (n == 0) return std::unexpected(lastError("final path"));
    if (n >= kFinalPathUnits) return fail("final path too long");
    return narrow(buffer.data(), n);
  }

  Status rename(NativeHandle handle, std::span<const std::byte> renameInfo) override {
    // The buffer is copied into memory aligned for FILE_RENAME_INFO, with a
    // zero after the name that the size passed leaves out: Wine reads the
    // name up to a terminator.
    std::vector<std::uint64_t> aligned((renameInfo.size() + sizeof(wchar_t) + 7) / 8);
    std::copy(renameInfo.begin(), renameInfo.end(), reinterpret_cast<std::byte*>(aligned.data()));
    if (!SetFileInformationByHandle(native(handle), FileRenameInfo, aligned.data(),
                                    static_cast<DWORD>(renameInfo.size())))
      return std::unexpected(lastError("rename"));
    return {};
  }

  // The directory entry is looked up first, so a name that Windows maps to a
  // device (CON, COM1 with anything after it) is never opened to read it.
  // Its reparse bit is kept: Wine follows a link even when asked not to, and
  // only the entry still shows a link to a directory.
  Result<EntryInfo> entryStatus(std::string_view path) override {
    const std::wstring name = base::w(path);
    if (name.find_first_of(L"*?") != std::wstring::npos)
      return fail("status of " + std::string(path) + ": wildcard in the name");
    DWORD entryAttributes = 0;
    if (!driveRoot(name)) {
      WIN32_FIND_DATAW found{};
      const HANDLE search = FindFirstFileW(name.c_str(), &found);
      if (search == INVALID_HANDLE_VALUE) return std::unexpected(lastError("status of", path));
      FindClose(search);
      entryAttributes = found.dwFileAttributes;
    }
    base::UniqueFile h(
        CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return std::unexpected(lastError("status of", path));
    auto entry = informationOf(h.get());
    if (entry) entry->attributes |= entryAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    return entry;
  }

  Result<NativeHandle> watch(std::string_view directory, bool subtree) override {
    const HANDLE h = FindFirstChangeNotificationW(
        base::w(directory).c_str(), subtree,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
            FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
            FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastError("watch", directory));
    return reinterpret_cast<NativeHandle>(h);
  }

  // The handle stays signalled once told: it is never asked to look again.
  bool changed(NativeHandle watch) override {
    return WaitForSingleObject(native(watch), 0) != WAIT_TIMEOUT;
  }

  void unwatch(NativeHandle watch) override { FindCloseChangeNotification(native(watch)); }

  Result<std::vector<files::DirectoryEntry>> readDirectory(std::string_view path,
                                                           std::size_t limit) override {
    const std::wstring pattern = base::w(path) + L"\\*";
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return std::unexpected(lastError("list", path));
    std::vector<files::DirectoryEntry> entries;
    DWORD code = ERROR_SUCCESS;  // stays so when the limit ends the walk
    for (;;) {
      const std::wstring_view name = found.cFileName;
      if (name != L"." && name != L"..") {
        if (entries.size() == limit) break;
        EntryInfo info;
        info.attributes = found.dwFileAttributes;
        info.size = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow);
        info.lastWrite = ticks(found.ftLastWriteTime);
        entries.push_back({narrow(name.data(), name.size()), info});
      }
      if (!FindNextFileW(search, &found)) {
        code = GetLastError();
        break;
      }
    }
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES && code != ERROR_SUCCESS)
      return std::unexpected(base::systemError("list " + std::string(path), code));
    return entries;
  }

  Result<std::size_t> read(NativeHandle handle, std::span<std::byte> into) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), kMaxChunk));
    if (!ReadFile(native(handle), into.data(), want, &got, nullptr))
      return std::unexpected(lastError("read"));
    return got;
  }

  Result<std::size_t> readAt(NativeHandle handle, std::int64_t offset,
                             std::span<std::byte> into) override {
    // The handle is synchronous, so ReadFile with an offset moves its
    // position; it is put back so that nothing shares a moved position.
    LARGE_INTEGER before{}, none{};
    if (!SetFilePointerEx(native(handle), none, &before, FILE_CURRENT))
      return std::unexpected(lastError("read"));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), kMaxChunk));
    const BOOL ok = ReadFile(native(handle), into.data(), want, &got, &at);
    const DWORD code = GetLastError();
    SetFilePointerEx(native(handle), before, nullptr, FILE_BEGIN);
    if (!ok && code != ERROR_HANDLE_EOF) return std::unexpected(base::systemError("read", code));
    return got;
  }

  Result<std::size_t> write(NativeHandle handle, std::span<const std::byte> bytes) override {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxChunk));
    if (!WriteFile(native(handle), bytes.data(), want, &put, nullptr))
      return std::unexpected(lastError("write"));
    return put;
  }

  Status seek(NativeHandle handle, std::int64_t offset) override {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    if (!SetFilePointerEx(native(handle), at, nullptr, FILE_BEGIN))
      return std::unexpected(lastError("seek"));
    return {};
  }

  Status flush(NativeHandle handle) override {
    if (!FlushFileBuffers(native(handle))) return std::unexpected(lastError("flush"));
    return {};
  }

  Status createDirectory(std::string_view path) override {
    if (!CreateDirectoryW(base::w(path).c_str(), nullptr))
      return std::unexpected(lastError("create folder", path));
    return {};
  }

  Status removeFile(std::string_view path) override {
    if (!DeleteFileW(base::w(path).c_str())) return std::unexpected(lastError("remove", path));
    return {};
  }

  Status removeDirectory(std::string_view path) override {
    if (!RemoveDirectoryW(base::w(path).c_str()))
      return std::unexpected(lastError("remove folder", path));
    return {};
  }

  Status removeByHandle(NativeHandle handle) override {
    FILE_DISPOSITION_INFO info{TRUE};
    if (!SetFileInformationByHandle(native(handle), FileDispositionInfo, &info, sizeof info))
      return std::unexpected(lastError("remove by handle"));
    return {};
  }

  void close(NativeHandle handle) override { CloseHandle(native(handle)); }
};

}  // namespace

files::Volume& windowsVolume() {
  static WindowsVolume volume;
  return volume;
}

}  // namespace velkoran::files
