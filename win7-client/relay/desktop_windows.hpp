// The desktop actions on this Windows PC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "win7-client/relay/desktop.hpp"

namespace velkoran::relay {

class WindowsDesktop final : public DesktopSystem {
 public:
  void key(std::uint8_t virtualKey, bool up) override;
  bool lockWorkStation() override;
  std::optional<std::filesystem::path> systemDirectory() override;
  std::string environment(const std::string& name) override;
  bool isRegularFile(const std::filesystem::path& path) override;
  bool shellOpen(const std::string& file) override;
};

}  // namespace velkoran::relay
