// This device's saved choices, restored into the client and the window at
// start-up and after every sign-in.
#pragma once

#include "win7-client/window/process_windows.hpp"

namespace velkoran::window {

// Applies the active store's records for the session's device: the status,
// YouTube and desktop permissions and the AI choice to the client and their
// check boxes, the drafts to the view state. A record that is missing,
// unreadable or of another device changes nothing.
void restoreAccountPreferences(Process& p);

}  // namespace velkoran::window
