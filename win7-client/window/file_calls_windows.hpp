// The Files tab's commands as they run: one local file command at a time in
// the background, under the same lock and journal as a peer's, and its
// result taken back on the window thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "security/core/json_text.hpp"
#include "win7-client/window/events.hpp"
#include "win7-client/window/file_browser.hpp"

namespace velkoran::window {

// Starts the command unless one runs; its FileResult event comes back.
void localFileCall(FileCall call);

// Takes its result on the window thread.
void acceptLocalFileResult(const FileResult& result);

// The root at the selector's position; none when there is none.
std::optional<files::FileRoot> selectedRoot();
// Its id; empty when none.
std::string selectedFileRoot();

// Sums up what the selected root's trash holds in the background, under
// actionGuard, since it walks the whole trash and pins what it reads (a read,
// outside the journal and the busy mark); its TrashSummed event comes back.
void sumSelectedTrash(bool toEmpty);

// Shows the selected root's read-only flag in its box, and its trash in the
// label once summed up.
void showSelectedRoot();

// How many entries the selected root's trash held when last summed up; 0
// when it has not been yet.
std::int64_t knownTrashEntries();

// Shows what the trash holds, and after the question empties it when asked.
void acceptTrashSummary(const TrashSummed& summed);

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
