#include "win7-client/storage/records.hpp"

namespace velkoran::storage {

Status refuseReparseChain(const std::filesystem::path& dir, const AttributeReader& attributes) {
  constexpr std::uint32_t kReparsePointBit = 0x400;
  std::filesystem::path current = dir;
  while (!current.empty() && current != ".") {
    const auto bits = attributes(current);
    if (!bits || (*bits & kReparsePointBit)) return fail(std::string(message::kReparsePoint));
    std::filesystem::path parent = current.parent_path();
    if (parent == current) break;  // the volume root
    current = std::move(parent);
  }
  return {};
}

}  // namespace velkoran::storage
