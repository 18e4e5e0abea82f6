#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "security/core/json_text.hpp"
#include "win7-client/relay/status.hpp"

namespace velkoran::relay {

// The report's facts from this PC: the sealed records of the profile and of
// the account store active at the time of the report.
class SystemStatusSources final : public StatusSources {
 public:
  SystemStatusSources(std::filesystem::path profileDir,
                      std::function<std::filesystem::path()> activeStore)
      : profileDir_(std::move(profileDir)), activeStore_(std::move(activeStore)) {}

  std::string hostName() const override;
  std::string osVersion() const override;
  bool installedCopy() const override;
  json::Value updateDiagnostic() const override;
  json::Value fileSelfCheck() const override;

 private:
  const std::filesystem::path profileDir_;
  const std::function<std::filesystem::path()> activeStore_;
};

}  // namespace velkoran::relay
