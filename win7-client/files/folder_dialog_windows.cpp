/*
 * Runs the system's folder picker and turns the chosen item list into a UTF-8 path. The COM
 * apartment is set up first and, as the first local, is left last, so it spans the dialog call and
 * the release of the item list.
 */
#include "win7-client/files/folder_dialog_windows.hpp"

#include <objbase.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "win7-client/base/com_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"

namespace velkoran::files {
namespace {

constexpr std::size_t kBufferUnits = 32768;

struct TaskMemoryFree {
  void operator()(ITEMIDLIST* items) const { CoTaskMemFree(items); }
};

}  // namespace

Result<std::optional<std::string>> browseForFolder(HWND owner) {
  const base::ComApartment com(COINIT_APARTMENTTHREADED);
  std::vector<wchar_t> displayName(kBufferUnits);
  // info keeps just a pointer to this text, so the converted title has to live until the dialog
  // returns.
  const std::wstring title = base::w(kFolderDialogTitle);
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.pszDisplayName = displayName.data();
  info.lpszTitle = title.c_str();
  // The new dialog style needs COM; without it the old dialog still works.
  info.ulFlags = com.ready() ? BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE : BIF_RETURNONLYFSDIRS;
  const std::unique_ptr<ITEMIDLIST, TaskMemoryFree> chosen(SHBrowseForFolderW(&info));
  if (!chosen) return std::nullopt;
  std::vector<wchar_t> path(kBufferUnits);
  if (!SHGetPathFromIDListW(chosen.get(), path.data())) return fail("folder_not_local");
  // wchar_t is 16 bits wide on Windows, which the cast relies on; the view ends at the first zero,
  // not at the buffer's end.
  return base::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path.data())));
}

}  // namespace velkoran::files
