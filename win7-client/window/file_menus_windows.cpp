// The Files tab's two menus: actions on the folder on display or the chosen
// item, and the entries that can come back from the trash.
#include <mutex>

#include "win7-client/base/ui_windows.hpp"
#include "win7-client/files/store_windows.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/file_calls_windows.hpp"
#include "win7-client/window/process_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;
using Item = FileMenuItem;
namespace msg = message;

// Any answer but Yes, a failed message box included, leaves the item where it is.
bool confirmTrash() {
  return MessageBoxW(process().mainWindow, base::w(msg::kTrashQuestion).c_str(),
                     base::w(msg::kFilesCaption).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// Takes the root out of the roots record; nothing runs on it meanwhile.
void closeAccess(const std::string& root) {
  Process& p = process();
  // runLocally holds the same guard for its whole run, so this waits for a running command to
  // finish before the roots change.
  std::lock_guard guard(p.actionGuard);
  const auto store = files::currentFileStore(*p.client, activeStore(p));
  // The record is written as a whole, so the roots to keep are collected first. An id that matches
  // none leaves the list unchanged.
  std::vector<files::FileRoot> kept;
  for (const auto& r : store->Roots)
    if (r.ID != root) kept.push_back(r);
  if (auto saved = files::saveFileRoots(*p.client, activeStore(p), kept); !saved) {
    base::box(saved.error().text);
    return;
  }
  // The rows belong to the root just closed. They are cleared after the save has succeeded; on
  // failure the list stays usable.
  emptyFileList();
  refreshFileRoots();
}

}  // namespace

// Gathers the state of the tab, then either handles the item itself or turns it into a command
// through menuCall.
void localFileAction() {
  Process& p = process();
  if (p.files.busy) return;
  const std::vector<std::string> lines(std::begin(kFileMenuTexts), std::end(kFileMenuTexts));
  const std::size_t chosen = chooseFromMenu(lines);
  // Zero means that nothing was chosen. Other values count from 1, as FileMenuItem does, so
  // kFileMenuTexts must keep the order of the enum for the cast below.
  if (!chosen) return;
  const auto item = static_cast<Item>(chosen);
  const std::string root = selectedFileRoot();
  const std::string folder = text(control(C::kPathBox));
  const std::string name = text(control(C::kNameBox));
  const auto index = SendMessageW(control(C::kItems), LB_GETCURSEL, 0, 0);
  // With no row selected the index is LB_ERR, which item() answers with null.
  const json::Value* selected = p.files.item(static_cast<long>(index));
  if (needsSelection(item) && !selected) {
    base::box(msg::kSelectEntryFirst);
    return;
  }
  switch (item) {
    case Item::kOpenFolder:
      return openListedFolder(selected);
    case Item::kRestore:
      return restoreFileMenu();
    case Item::kCloseAccess:
      return closeAccess(root);
    case Item::kTrash:
      if (!confirmTrash()) return;
      break;
    case Item::kMakeFolder:
    case Item::kMove:
    case Item::kCopy:
      break;
  }
  // kMakeFolder, kMove, kCopy and a confirmed kTrash get this far; menuCall copies what it needs
  // out of the selected item.
  if (auto call = menuCall(item, selected, root, folder, name)) localFileCall(std::move(*call));
}

void restoreFileMenu() {
  Process& p = process();
  const auto choices = files::readRestoreChoices(*p.client, activeStore(p));
  const bool restorable = choices && !choices->empty();
  // The count is the label's, summed up in the background: a menu that
  // waited for a fresh one would open late.
  if (!restorable && knownTrashEntries() == 0) {
    base::box(msg::kTrashEmpty);
    return;
  }
  std::vector<std::string> lines;
  if (restorable)
    for (const auto& c : *choices) lines.push_back(c.record.Path);
  lines.emplace_back(msg::kEmptyTrashItem);
  const std::size_t chosen = chooseFromMenu(lines);
  if (!chosen) return;
  // Summed up afresh: the question names what goes.
  if (chosen == lines.size()) return sumSelectedTrash(true);
  const files::RestoreChoice& c = (*choices)[chosen - 1];
  files::FileArgs args;
  args.Resource = c.record.Resource;
  args.Path = c.record.Path;
  args.TrashID = c.trashId;
  localFileCall({"file.restore", std::move(args)});
}

}  // namespace velkoran::window
