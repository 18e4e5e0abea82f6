// Compiled once per program: each includes its own generated launcher digest.
#include "win7-client/app/launcher_role_windows.hpp"

#include "launcher_digest.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/update/launcher_windows.hpp"

namespace velkoran::win {

int runAdministratorLauncher() {
  const auto launched =
      update::elevateFixedClient(executablePath().parent_path(), settings::kLauncherDigest);
  if (launched) return 0;
  box(launched.error().text);
  return 1;
}

}  // namespace velkoran::win
