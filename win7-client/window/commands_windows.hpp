// The window's commands: button clicks and notifications routed to the
// command of each tab, and the events of their background tasks.
#pragma once

#include <windows.h>

#include "win7-client/window/events.hpp"

namespace velkoran::window {

void onCommand(HWND window, WPARAM wParam);

// One event from the queue, already checked against the session's device.
void onEvent(const UiEvent& event);

// The close request: refused while a local action runs.
void requestClose(HWND window);

// Each tab's commands and events; false when the id or kind is not theirs.
bool chatCommand(int id);
bool chatEvent(const UiEvent& event);
bool accountCommand(int id);
bool accountEvent(const UiEvent& event);
bool networkCommand(int id);
bool networkEvent(const UiEvent& event);
bool accessCommand(int id);
bool accessEvent(const UiEvent& event);
bool filesCommand(int id);
bool filesNotification(int id, int code);
bool filesEvent(const UiEvent& event);
bool updatesCommand(int id);
bool updatesEvent(const UiEvent& event);

// Every tick of the window timer: ends the finishing of an update once the
// job it follows has reached a final phase.
void updateTimer();

// Fills the Files tab's root selector and label from the roots record.
void refreshFileRoots();

// A file result dropped with its ended session: the command is over.
void endDroppedFileCommand();

// Starts loading the device directory (the My network tab shows it).
void loadDirectory();

}  // namespace velkoran::window
