// The Files tab's commands as they run: one local file command at a time in
// the background, under the same lock and journal as a peer's, and its
// result taken back on the window thread.
#pragma once

#include <string>

#include "security/core/json_text.hpp"
#include "win7-client/window/events.hpp"
#include "win7-client/window/file_browser.hpp"

namespace velkoran::window {

// Starts the command unless one runs; its FileResult event comes back.
void localFileCall(FileCall call);

// Takes its result on the window thread.
void acceptLocalFileResult(const FileResult& result);

// The id of the root at the selector's position; empty when none.
std::string selectedFileRoot();

// Lists the folder in the path box from its first page.
void localFileRefresh();

// Puts a listed folder (not a file; null: nothing) into the path box and lists it.
void openListedFolder(const json::Value* item);

// Empties the list box and the item table.
void emptyFileList();

// The action menu and the trash menu.
void localFileAction();
void restoreFileMenu();

}  // namespace velkoran::window
