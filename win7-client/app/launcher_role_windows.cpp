// Compiled once per program: each includes its own generated launcher digest.
#include "win7-client/app/launcher_role_windows.hpp"

#include "launcher_digest.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/install/launcher_windows.hpp"

namespace velkoran::app {

int runAdministratorLauncher() {
  const auto launched =
      install::elevateFixedClient(base::executablePath().parent_path(), kLauncherDigest);
  if (launched) return 0;
  base::box(launched.error().text);
  return 1;
}

}  // namespace velkoran::app
