/*
 * Tables and single calls fix the start-up decisions: who wins when arguments and file name
 * disagree, and how exact the argument count and spelling must be. The functions take plain
 * strings, so no process or window is needed. Each check builds its own input and shares no state
 * with the others.
 */
#include "win7-client/app/startup.hpp"

#include <gtest/gtest.h>

namespace velkoran::app {
namespace {

TEST(Role, ChosenFromArgumentsThenFileName) {
  struct Case {
    std::vector<std::string> args;
    std::string exe;
    Role role;
    std::string job;
  };
  // A lone "--apply-update" lacks its job path, so the file name decides: interactive for the
  // plain name, admin launcher for "x-Admin.Exe". "ADMIN.EXE" stays interactive because the tested
  // suffix begins with a hyphen.
  const Case cases[] = {
      {{"--apply-update", "C:\\j"}, "VELKORAN-Win7.exe", Role::kApplyUpdate, "C:\\j"},
      {{"--monitor-update", "C:\\j"}, "VELKORAN-Win7.exe", Role::kMonitorUpdate, "C:\\j"},
      {{"--apply-update", "C:\\j"}, "VELKORAN-Win7-ADMIN.exe", Role::kApplyUpdate, "C:\\j"},
      {{"--apply-update"}, "VELKORAN-Win7.exe", Role::kInteractive, ""},
      {{"--apply-update", "a", "b"}, "VELKORAN-Win7.exe", Role::kInteractive, ""},
      {{"--updated-window", "C:\\j"}, "VELKORAN-Win7.exe", Role::kInteractive, ""},
      {{}, "VELKORAN-Win7-ADMIN.EXE", Role::kAdminLauncher, ""},
      {{}, "velkoran-win7-admin.exe", Role::kAdminLauncher, ""},
      {{}, "-ADMIN.EXE", Role::kAdminLauncher, ""},
      {{"--apply-update"}, "x-Admin.Exe", Role::kAdminLauncher, ""},
      {{}, "VELKORAN-Win7.exe", Role::kInteractive, ""},
      {{}, "ADMIN.EXE", Role::kInteractive, ""},
      {{}, "", Role::kInteractive, ""},
  };
  for (const auto& c : cases) {
    const RoleChoice choice = chooseRole(c.args, c.exe);
    EXPECT_EQ(choice.role, c.role) << c.exe << " with " << c.args.size() << " arguments";
    EXPECT_EQ(choice.jobPath, c.job);
  }
}

TEST(Role, UpdatedWindowJobNeedsExactlyTwoArguments) {
  EXPECT_EQ(updatedWindowJob(std::vector<std::string>{"--updated-window", "J"}), "J");
  EXPECT_EQ(updatedWindowJob(std::vector<std::string>{"--updated-window"}), "");
  EXPECT_EQ(updatedWindowJob(std::vector<std::string>{"--updated-window", "J", "K"}), "");
}

TEST(Role, ExitAfterFirstPaintIsTheOnlyArgument) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(exitsAfterFirstPaint(Args{"--exit-after-first-paint"}));
  // The flag is compared with its case, unlike the file name suffix, and a second argument also
  // turns it off.
  for (const Args& args : {Args{}, Args{"--exit-after-first-paint", "x"},
                           Args{"--Exit-After-First-Paint"}, Args{"--updated-window", "J"}})
    EXPECT_FALSE(exitsAfterFirstPaint(args)) << args.size();
  // The flag leaves the role alone.
  EXPECT_EQ(chooseRole(Args{"--exit-after-first-paint"}, "VELKORAN-Win7.exe").role,
            Role::kInteractive);
}

}  // namespace
}  // namespace velkoran::app
