/*
 * Plain string tests pick the process role from the arguments first and the file name second, so
 * an update argument wins even over an admin file name.
 */
#include "win7-client/app/startup.hpp"

namespace velkoran::app {

RoleChoice chooseRole(std::span<const std::string> args, std::string_view exeName) {
  if (args.size() == 2) {
    if (args[0] == "--apply-update") return {Role::kApplyUpdate, args[1]};
    if (args[0] == "--monitor-update") return {Role::kMonitorUpdate, args[1]};
  }
  // The suffix is ASCII, so ASCII upper-casing is all the test needs.
  std::string upper(exeName);
  // `upper` is a copy, so the caller's name stays as it was: "x-Admin.Exe" becomes "X-ADMIN.EXE"
  // and matches.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (upper.ends_with("-ADMIN.EXE")) return {Role::kAdminLauncher, {}};
  return {};
}

std::string updatedWindowJob(std::span<const std::string> args) {
  if (args.size() == 2 && args[0] == "--updated-window") return args[1];
  return {};
}

bool exitsAfterFirstPaint(std::span<const std::string> args) {
  return args.size() == 1 && args[0] == "--exit-after-first-paint";
}

}  // namespace velkoran::app
