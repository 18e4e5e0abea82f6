// The processes that carry out a prepared update job: the apply helper, the
// monitor, and the new window's confirmation of its own start. The helper and
// the monitor write their outcome only into the job record.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "security/core/error.hpp"
#include "win7-client/update/job_windows.hpp"

namespace velkoran::update {

namespace message {
inline constexpr std::string_view kUpdateContextUnconfirmed = "Контекст обновления не подтверждён";
}  // namespace message

// Both take the job path of their command line.
void runApplyUpdate(const std::filesystem::path& jobPath);
void runUpdateMonitor(const std::filesystem::path& jobPath);

// What the new window reports of itself once its session and window exist;
// `confirmed` marks the window as finishing the update (actions paused, the
// job followed) before its readiness is recorded.
struct WindowStart {
  std::string deviceId;
  HWND window = nullptr;
  std::function<void()> confirmed;
};

// Confirms that `jobPath` installed this very program and records the
// window's readiness for the monitor.
Status readWindowUpdate(const std::filesystem::path& jobPath, const WindowStart& start);

}  // namespace velkoran::update
