/*
 * Holds the parts of record storage that make no system calls themselves: the attribute reader and
 * the unseal function are passed in by the caller.
 */
#include "win7-client/storage/records.hpp"

#include "win7-client/storage/profile_layout.hpp"

namespace velkoran::storage {

Status refuseReparseChain(const std::filesystem::path& dir, const AttributeReader& attributes) {
  constexpr std::uint32_t kReparsePointBit = 0x400;
  std::filesystem::path current = dir;
  while (!current.empty() && current != ".") {
    const auto bits = attributes(current);
    // Attributes that cannot be read refuse the directory just as a reparse point does.
    if (!bits || (*bits & kReparsePointBit)) return fail(std::string(message::kReparsePoint));
    std::filesystem::path parent = current.parent_path();
    if (parent == current) break;  // the volume root
    current = std::move(parent);
  }
  return {};
}

bool keepsUnsealed(const std::filesystem::path& path) {
  const auto name = path.filename();
  return name == std::filesystem::path(kFileSelfCheck) || name == std::filesystem::path(kFileRoots);
}

Result<std::string> UnsealedRecords::text(const std::filesystem::path& path,
                                          std::string_view sealed, const Unseal& unseal) {
  std::lock_guard lock(mu_);
  const auto found = kept_.find(path);
  // Compares all the sealed bytes, so a replaced file is unsealed again without any timestamp.
  if (found != kept_.end() && found->second.sealed == sealed) return found->second.plain;
  auto plain = unseal(sealed);
  if (!plain) {
    // Drops the older text, since the file no longer holds the bytes it came from.
    kept_.erase(path);
    return plain;
  }
  kept_.insert_or_assign(path, Kept{std::string(sealed), *plain});
  return plain;
}

}  // namespace velkoran::storage
