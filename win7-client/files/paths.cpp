/*
 * Works on Windows paths as text, without asking the disk. A path is split into its volume and the
 * rest, the rest is cleaned of dot elements and doubled separators, and the two are joined again.
 * Comparison, root ids and the protection checks build on that cleaned form in lower case, so
 * spellings that differ only in case or separators count as one path. Relative paths follow a
 * stricter grammar with "/" as separator, and fileVersion turns an entry's status into a
 * comparable text.
 */
#include "win7-client/files/paths.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"

namespace velkoran::files {
namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "C:" or "\\host\share" (also "\\?\C:" and "\\.\CON"); 0 when there is none.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') return 2;
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1])) return 0;
  // For "\\host\share\x" the first scan stops at 6, the second at 12, and the volume is the first
  // 12 characters. With no separator after the host, the whole path is the volume.
  std::size_t i = 2;
  while (i < path.size() && !isSeparator(path[i])) ++i;
  if (i == path.size()) return i;
  ++i;
  while (i < path.size() && !isSeparator(path[i])) ++i;
  return i;
}

std::string volumeOf(std::string_view path) {
  std::string volume(path.substr(0, volumeLength(path)));
  for (char& c : volume)
    if (c == '/') c = '\\';
  return volume;
}

// The part after the volume, with the separators and dot elements settled.
std::string cleanRest(std::string_view rest) {
  const bool rooted = !rest.empty() && isSeparator(rest.front());
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes the end, so the last part is handled even when it is empty, as after a
  // trailing separator. An empty part adds nothing.
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j])) ++j;
    const auto part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // "\a\b\..\c" becomes "\a\c". In a path that is not rooted, leading ".." elements stay,
      // since what they climb out of is unknown here.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);  // above a rooted path there is nothing
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "\\" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out += parts[k];
  }
  return out;
}

std::string hexDigits(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Runs at least once, so zero gives "0" and not an empty text.
  do {
    out.insert(out.begin(), kHex[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

std::string hexSigned(std::int64_t v) {
  if (v >= 0) return hexDigits(static_cast<std::uint64_t>(v));
  // Negating as unsigned gives the right magnitude even for the smallest 64-bit value, where
  // signed negation would overflow. -26 gives "-1a".
  return "-" + hexDigits(0 - static_cast<std::uint64_t>(v));
}

bool reservedDeviceName(std::string_view component) {
  // An extension does not free a device name, so "nul.tar.gz" is judged as "nul". Without a dot
  // the whole component is taken.
  auto base = component.substr(0, component.find('.'));
  std::string upper(base);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

Status relativeComponent(std::string_view component) {
  if (component.empty() || component == "." || component == ".." || component.ends_with('.') ||
      component.ends_with(' '))
    return fail(std::string(message::kInvalidRelativePath));
  // This is a prefix test in lower case, so longer names that begin with kTrashName are refused
  // too.
  if (base::toLower(component).starts_with(kTrashName))
    return fail(std::string(message::kInvalidRelativePath));
  if (reservedDeviceName(component)) return fail(std::string(message::kReservedDeviceName));
  return {};
}

}  // namespace

std::string cleanNativePath(std::string_view path) {
  const auto length = volumeLength(path);
  const auto volume = volumeOf(path);
  auto rest = cleanRest(path.substr(length));
  if (rest.empty()) {
    // A share alone is complete; a drive letter alone is its current directory.
    if (length > 2) return volume;
    // "C:" becomes "C:." and an empty path becomes ".". "C:\" does not come here, because its rest
    // is a separator.
    return volume + ".";
  }
  return volume + rest;
}

std::string parentNativePath(std::string_view path) {
  const auto length = volumeLength(path);
  auto i = path.size();
  while (i > length && !isSeparator(path[i - 1])) --i;
  auto dir = cleanRest(path.substr(length, i - length));
  if (dir.empty()) {
    if (length > 2) return volumeOf(path);
    dir = ".";
  }
  return volumeOf(path) + dir;
}

std::string joinNativePath(std::string_view directory, std::string_view name) {
  // The joined text is cleaned as a whole, so a ".." in the name climbs: "C:\a" with "..\b" gives
  // "C:\b".
  return cleanNativePath(std::string(directory) + "\\" + std::string(name));
}

std::string lastNativeElement(std::string_view path) {
  auto clean = cleanNativePath(path);
  const auto length = volumeLength(clean);
  const auto cut = clean.find_last_of('\\');
  // Without an element after the volume the whole cleaned path is returned, as for "C:\" or a bare
  // share.
  if (cut == std::string::npos || cut < length || cut + 1 == clean.size()) return clean;
  return clean.substr(cut + 1);
}

std::string foldedNativePath(std::string_view path) {
  return base::toLower(cleanNativePath(path));
}

std::string rootID(std::string_view text) {
  // Hashing the folded path gives "C:\Work" and "c:/work/" the same id.
  return protocol::hash(foldedNativePath(text)).substr(0, 24);
}

Status relativeFilePath(std::string_view path) {
  // The list holds a null character, so it is passed on with its size. Read as a C string it would
  // end at its first element.
  static constexpr std::array<char, 11> kForbidden = {'\0', '\n', '\r', '"',  '*', ':',
                                                      '<',  '>',  '?',  '\\', '|'};
  if (path.size() > kMaxRelativePathBytes || path.starts_with('/') ||
      path.find_first_of(std::string_view(kForbidden.data(), kForbidden.size())) !=
          std::string_view::npos)
    return fail(std::string(message::kInvalidRelativePath));
  // Only a wholly empty path is accepted. An empty component, as in "a//b" or "a/", is refused in
  // the loop.
  if (path.empty()) return {};
  std::size_t i = 0;
  while (true) {
    const auto j = path.find('/', i);
    const auto component = path.substr(i, j == std::string_view::npos ? path.npos : j - i);
    if (auto checked = relativeComponent(component); !checked) return checked;
    if (j == std::string_view::npos) return {};
    i = j + 1;
  }
}

namespace {

// A volume root ends with its separator already.
std::string below(std::string folded) {
  // Without the closing separator a prefix test would count "C:\Profile2" as lying inside
  // "C:\Profile".
  if (!folded.ends_with('\\')) folded.push_back('\\');
  return folded;
}

}  // namespace

bool fileProtected(std::string_view path, std::span<const std::string> protectedDirs) {
  const auto target = foldedNativePath(path);
  for (const auto& dir : protectedDirs) {
    if (dir.empty()) continue;
    const auto folded = foldedNativePath(dir);
    // True for the protected directory itself and for what lies below it.
    if (target == folded || target.starts_with(below(folded))) return true;
  }
  return false;
}

bool fileProtectedTree(std::string_view path, std::span<const std::string> protectedDirs) {
  const auto target = foldedNativePath(path);
  for (const auto& dir : protectedDirs) {
    if (dir.empty()) continue;
    const auto folded = foldedNativePath(dir);
    // The opposite direction: true when the path is a protected directory or holds one somewhere
    // below, as "C:\" holds "C:\Profile". A path deeper inside a protected directory is left to
    // fileProtected.
    if (target == folded || folded.starts_with(below(target))) return true;
  }
  return false;
}

std::string fileVersion(const EntryInfo& info) {
  // Windows counts 100-nanosecond ticks from 1601, and this is the tick count at the start of
  // 1970.
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
  const bool readOnly = (info.attributes & kAttributeReadOnly) != 0;
  const std::uint32_t mode =
      info.directory() ? (readOnly ? 0x8000016dU : 0x800001ffU) : (readOnly ? 0x124U : 0x1b6U);
  // Far-off times wrap around as 64-bit arithmetic does, never trap.
  const auto nanoseconds = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.lastWrite) - kUnixEpochTicks) * 100U);
  // A writable file of 3 bytes written one tick after the start of 1970 gives "3-64-1b6". A
  // folder's size is put as 0, so its version moves only with its time and its read-only
  // attribute.
  return hexSigned(info.directory() ? 0 : info.size) + "-" + hexSigned(nanoseconds) + "-" +
         hexDigits(mode);
}

}  // namespace velkoran::files
