/*
 * Builds an Error from a Win32 code: the code picks the kind, and the text joins the operation, an
 * optional path and the system's English message.
 */
#include "win7-client/base/win32_error_windows.hpp"

#include <string>

#include "win7-client/base/text.hpp"

namespace velkoran::base {

namespace {

std::string systemText(DWORD code) {
  // With the allocate flag the call stores the address of its own buffer here, hence the cast of
  // the pointer's address; LocalFree releases it and accepts null after a failure.
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buffer),
      0, nullptr);
  std::string detail;
  if (length > 0) {
    detail = utf16ToUtf8(std::u16string_view(reinterpret_cast<char16_t*>(buffer), length));
    // System messages end in a line break, which would split the joined text.
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' '))
      detail.pop_back();
  }
  LocalFree(buffer);
  if (detail.empty()) detail = "Windows error " + std::to_string(code);
  return detail;
}

ErrorKind kindOf(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ErrorKind::kNotFound;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return ErrorKind::kExists;
  return ErrorKind::kFailure;
}

}  // namespace

Error systemError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return Error{kindOf(code), std::string(op) + " " + fromPath(path) + ": " + systemText(code)};
}

Error systemError(std::string_view op, DWORD code) {
  return Error{kindOf(code),
               std::string(op) + ": " + systemText(code)};
}

}  // namespace velkoran::base
