// The Files tab: granting folders, the root selector, and the browser's
// buttons and notifications routed to its commands.
#include <mutex>

#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/files/store_windows.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/file_calls_windows.hpp"
#include "win7-client/window/process_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;

void addFolder() {
  Process& p = process();
  // No remote or local file action runs while the dialog is open.
  std::lock_guard guard(p.actionGuard);
  if (auto ok = files::chooseFileRoot(p.mainWindow, *p.client, activeStore(p)); !ok)
    base::box(ok.error().text);
  // Runs after a failure too. It selects the first root again and empties the path box.
  refreshFileRoots();
}

// Under actionGuard, as the file categories: no file action runs while the
// record changes, and a box whose record cannot be saved shows it again.
void readOnlyBox() {
  Process& p = process();
  const bool on = SendMessageW(control(C::kReadOnlyRoot), BM_GETCHECK, 0, 0) == BST_CHECKED;
  std::lock_guard guard(p.actionGuard);
  const std::string chosen = selectedFileRoot();
  auto roots = files::currentFileStore(*p.client, activeStore(p))->Roots;
  bool found = false;
  for (auto& root : roots)
    if (root.ID == chosen) {
      root.ReadOnly = on;
      found = true;
    }
  if (!found) return setChecked(C::kReadOnlyRoot, false);
  if (auto saved = files::saveFileRoots(*p.client, activeStore(p), roots); !saved) {
    setChecked(C::kReadOnlyRoot, !on);
    base::box(saved.error().text);
  }
}

// Cuts the path at its last slash: "docs/old" becomes "docs", and "docs" becomes the empty path,
// the root. At the root it lists the root again.
void up() {
  const std::string path = text(control(C::kPathBox));
  const auto slash = path.rfind('/');
  set(control(C::kPathBox), slash == std::string::npos ? std::string() : path.substr(0, slash));
  localFileRefresh();
}

// When page() has no such page to offer, the button does nothing.
void page(bool forward) {
  Process& p = process();
  if (auto call = p.files.page(forward, selectedFileRoot(), text(control(C::kPathBox))))
    localFileCall(std::move(*call));
}

void otherRoot() {
  if (process().files.busy) return;
  set(control(C::kPathBox), "");
  emptyFileList();
  showSelectedRoot();
  localFileRefresh();
}

void intoFolder() {
  const auto index = SendMessageW(control(C::kItems), LB_GETCURSEL, 0, 0);
  // A double click with no row selected gives a null item, and a file is ignored; both end in
  // openListedFolder.
  openListedFolder(process().files.item(static_cast<long>(index)));
}

}  // namespace

void refreshFileRoots() {
  Process& p = process();
  const auto store = files::currentFileStore(*p.client, activeStore(p));
  const HWND selector = control(C::kRootSelector);
  SendMessageW(selector, CB_RESETCONTENT, 0, 0);
  std::string paths;
  for (const files::FileRoot& root : store->Roots) {
    const std::u16string name = base::utf8ToUtf16(root.Name);
    SendMessageW(selector, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    paths += (paths.empty() ? "" : " · ") + root.Path;
  }
  if (store->Roots.empty()) {
    set(control(C::kRootsLabel), message::kNoRootsChosen);
  } else {
    SendMessageW(selector, CB_SETCURSEL, 0, 0);
    set(control(C::kRootsLabel), paths);
  }
  showSelectedRoot();
  set(control(C::kPathBox), "");
}

bool filesCommand(int id) {
  if (is(id, C::kAddFolder))
    addFolder();
  else if (is(id, C::kReadOnlyRoot))
    readOnlyBox();
  else if (is(id, C::kOpen))
    localFileRefresh();
  else if (is(id, C::kUp))
    up();
  else if (is(id, C::kFileActions))
    localFileAction();
  else if (is(id, C::kNextPage))
    page(true);
  else if (is(id, C::kPreviousPage))
    page(false);
  else
    return false;
  return true;
}

// Other notifications of the same two controls, such as a single click in the list, are left to
// the caller.
bool filesNotification(int id, int code) {
  if (is(id, C::kRootSelector) && code == CBN_SELCHANGE)
    otherRoot();
  else if (is(id, C::kItems) && code == LBN_DBLCLK)
    intoFolder();
  else
    return false;
  return true;
}

void onEvent(const FileResult& event) {
  acceptLocalFileResult(event);
}

void onEvent(const TrashSummed& event) {
  acceptTrashSummary(event);
}

}  // namespace velkoran::window
