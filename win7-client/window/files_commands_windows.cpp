// The Files tab: granting folders and the root selector.
#include <mutex>

#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/files/store_windows.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/process_windows.hpp"

namespace velkoran::win {
namespace {

using C = layout::Control;

constexpr std::string_view kNoRoots = "Нет выбранных каталогов. Нажмите «Добавить каталог».";

void addFolder() {
  Process& p = process();
  // No remote or local file action runs while the dialog is open.
  std::lock_guard guard(p.actionGuard);
  if (auto ok = chooseFileRoot(p.mainWindow, *p.client, p.accountRoot); !ok) box(ok.error().text);
  refreshFileRoots();
}

}  // namespace

void refreshFileRoots() {
  Process& p = process();
  const auto store = currentFileStore(*p.client, p.accountRoot);
  const HWND selector = control(C::kRootSelector);
  SendMessageW(selector, CB_RESETCONTENT, 0, 0);
  std::string paths;
  for (const files::FileRoot& root : store->Roots) {
    const std::u16string name = text::utf8ToUtf16(root.Name);
    SendMessageW(selector, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    paths += (paths.empty() ? "" : " · ") + root.Path;
  }
  if (store->Roots.empty()) {
    set(control(C::kRootsLabel), kNoRoots);
  } else {
    SendMessageW(selector, CB_SETCURSEL, 0, 0);
    set(control(C::kRootsLabel), paths);
  }
  set(control(C::kPathBox), "");
}

bool filesCommand(int id) {
  if (!layout::is(id, C::kAddFolder)) return false;
  addFolder();
  return true;
}

}  // namespace velkoran::win
