// Brings the window in line with the client and the view state, and applies
// the worker's account view and conversation list.
#pragma once

#include <string_view>

#include "security/core/error.hpp"
#include "win7-client/window/events.hpp"

namespace velkoran::window {

void render();
void onEvent(const ViewArrived& event);
void onEvent(const ChatsArrived& event);

// Stores the drafts of every conversation for this device's session.
Status saveDrafts();

void setStatus(std::string_view text);

// Forgets what the window shows of the account: the view state, the
// conversation list, the device directory and the boxes that show them.
void forgetAccountView();

}  // namespace velkoran::window
