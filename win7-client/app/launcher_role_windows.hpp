// The process role under a name ending in "-ADMIN.EXE".
#pragma once

namespace velkoran::app {

// Starts the client beside this program with administrator rights; a refusal
// is shown in a message box. Returns the process exit code.
int runAdministratorLauncher();

}  // namespace velkoran::app
