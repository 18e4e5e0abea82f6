// Start-up's restoring of this device's saved choices into the client and
// the window's check boxes.
#pragma once

#include "win7-client/window/process_windows.hpp"

namespace velkoran::win {

// Desktop categories, status report and YouTube; the check boxes must exist.
void restoreSavedPermissions(Process& p);

// Full AI access; the AI check box is ticked when it is on.
void restoreSavedAIAccess(Process& p);

}  // namespace velkoran::win
