// Path rules of the file engine: lexical cleaning of native paths, root
// identifiers, the grammar of paths relative to a granted root, the
// protected-path tests and the file version.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/files/volume.hpp"

namespace velkoran::files {

namespace message {
inline constexpr std::string_view kInvalidRelativePath = "invalid_relative_path";
inline constexpr std::string_view kReservedDeviceName = "reserved_device_name";
}  // namespace message

// A refusal with its code.
inline std::unexpected<Error> refuse(std::string_view code) {
  return fail(std::string(code));
}

inline constexpr std::size_t kMaxRelativePathBytes = 1024;
inline constexpr std::string_view kTrashName = ".velkoran-trash";

// "/" becomes "\", repeated separators collapse, "." elements go, ".." takes
// the element before it away (never the volume or the root), and a trailing
// separator goes unless it is the root's. A volume ("C:" or "\\host\share")
// is kept as written. The empty path cleans to ".".
std::string cleanNativePath(std::string_view path);

// The directory that holds the path, cleaned; a volume root is its own parent.
std::string parentNativePath(std::string_view path);

// The directory and a name in it, cleaned.
std::string joinNativePath(std::string_view directory, std::string_view name);

// The last element of a cleaned path; a volume root has none and gives itself.
std::string lastNativeElement(std::string_view path);

// The cleaned path joined with "\" and the cleaned path lower-cased: the one
// form every comparison of native paths uses.
std::string foldedNativePath(std::string_view path);

// 24 lowercase hexadecimal characters: the first 12 bytes of SHA-256 over the
// cleaned, lower-cased text.
std::string rootID(std::string_view text);

// No error when the path relative to a root is valid; the empty path names
// the root itself.
Status relativeFilePath(std::string_view path);

// The protected directories come in order: the profile root, then the
// program's installation directory; empty entries protect nothing.
// fileProtected: the path is one of them or lies inside one.
bool fileProtected(std::string_view path, std::span<const std::string> protectedDirs);
// fileProtectedTree: the path is one of them or contains one.
bool fileProtectedTree(std::string_view path, std::span<const std::string> protectedDirs);

// "size-time-mode" in lowercase hexadecimal; see the definition for the words.
std::string fileVersion(const EntryInfo& info);

}  // namespace velkoran::files
