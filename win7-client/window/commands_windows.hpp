// The window's commands: button clicks and notifications routed to the
// command of each tab, and the events of their background tasks.
#pragma once

#include <windows.h>

#include "win7-client/window/events.hpp"

namespace velkoran::window {

void onCommand(HWND window, WPARAM wParam);

// One event from the queue, already checked against the session's device:
// the handler of its kind takes it.
void onEvent(const UiEvent& event);

// The close request: refused while a local action runs.
void requestClose(HWND window);

// Each tab's commands; false when the id is not theirs.
bool chatCommand(int id);
bool accountCommand(int id);
bool networkCommand(int id);
bool accessCommand(int id);
bool filesCommand(int id);
bool filesNotification(int id, int code);
bool updatesCommand(int id);

// The handler of each kind of event, beside the commands that started its
// work (the worker's view and chats: render_windows.hpp).
void onEvent(const RefreshFailed& event);
void onEvent(const TaskSent& event);
void onEvent(const ConversationSelected& event);
void onEvent(const SubmissionChecked& event);
void onEvent(const SignedIn& event);
void onEvent(const SignedOut& event);
void onEvent(const DeliveriesChecked& event);
void onEvent(const DirectoryArrived& event);
void onEvent(const DeviceActionDone& event);
void onEvent(const OwnerConnected& event);
void onEvent(const FileResult& event);
void onEvent(const TrashSummed& event);
void onEvent(const UpdateChecked& event);
void onEvent(const UpdateProgress& event);
void onEvent(const UpdatePrepared& event);
void onEvent(const InstalledOnPc& event);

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
