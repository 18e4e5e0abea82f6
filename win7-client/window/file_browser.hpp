// The Files tab's browser without a window: its texts, the paging state and
// what each menu choice asks the file engine to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/json_text.hpp"
#include "win7-client/files/entry.hpp"

namespace velkoran::window {

namespace message {
inline constexpr std::string_view kFileCommandRunning = "Выполняется файловая операция…";
inline constexpr std::string_view kFolderOpened = "Каталог открыт. Следующая страница — «Далее».";
inline constexpr std::string_view kSelectEntryFirst = "Сначала выберите файл или каталог";
inline constexpr std::string_view kFilesCaption = "Файлы";
inline constexpr std::string_view kTrashQuestion =
    "Переместить выбранный объект в корзину Велкорана?";
inline constexpr std::string_view kTrashEmpty = "Корзина Велкорана пуста";
inline constexpr std::string_view kNoRootsChosen =
    "Нет выбранных каталогов. Нажмите «Добавить каталог».";
inline constexpr std::string_view kEmptyTrashItem = "Очистить корзину…";
inline constexpr std::string_view kEmptiedPartly =
    "Часть объектов осталась в корзине: в них есть ссылки, жёсткие ссылки или файлы только для "
    "чтения.";
}  // namespace message

// "3 объекта, 1,5 КБ": the trash of a root as its label and question show it.
std::string trashContents(std::int64_t entries, std::int64_t size);
// The label line of the selected root's trash.
std::string trashLine(std::int64_t entries, std::int64_t size);
// The question before the trash of the root named `root` is emptied.
std::string emptyTrashQuestion(std::string_view root, std::int64_t entries, std::int64_t size);

inline constexpr std::int64_t kBrowserPageSize = 200;
inline constexpr std::string_view kLocalCommandPrefix = "local-";

// The text a person reads for an engine error code; other codes as they are.
std::string fileErrorText(std::string_view code);

// The list box line of one listing item.
std::string itemLine(const json::Value& item);

// The folder on display and the name box joined with "/" and cleaned
// lexically: empty and "." parts dropped, ".." taking back the part before
// it. Nothing left is the root itself, the empty path.
std::string targetName(std::string_view folder, std::string_view name);

// The action menu's items, numbered from 1 in this order.
enum class FileMenuItem {
  kOpenFolder = 1,
  kMakeFolder,
  kMove,
  kCopy,
  kTrash,
  kRestore,
  kCloseAccess,
};
inline constexpr std::string_view kFileMenuTexts[] = {
    "Открыть каталог",     "Создать папку", "Переименовать / переместить",
    "Скопировать",         "В корзину",     "Восстановить из корзины…",
    "Закрыть доступ к этому каталогу"};

// One command for the engine.
struct FileCall {
  std::string action;
  files::FileArgs args;
};

// The command a menu item runs on the selected item (null when none is
// selected) in `root`, with the folder on display and the name box. None for
// the items that run no command themselves (open, restore, close access).
std::optional<FileCall> menuCall(FileMenuItem item, const json::Value* selected,
                                 std::string_view root, std::string_view folder,
                                 std::string_view name);

// The items that need a selected list item.
bool needsSelection(FileMenuItem item);

// The page on display and how it was reached; window thread only. A paging
// step takes effect only when its listing arrives, so a failed listing
// leaves the browser as it was.
class FileBrowser {
 public:
  bool busy = false;  // a local command runs; cleared when its result is taken
  std::vector<json::Value> items;

  // The first page of `path` in `root`; none while busy.
  std::optional<FileCall> firstPage(std::string_view root, std::string_view path);

  // The next (or previous) page of what is on display, or the first page of
  // the selection when that is no longer what is on display; none while
  // busy or when there is no such page.
  std::optional<FileCall> page(bool forward, std::string_view root, std::string_view path);

  // Takes a listing of `root` and `path` and answers the list box's lines.
  std::vector<std::string> acceptListing(std::string_view root, std::string_view path,
                                         const json::Value& result);
  // A listing that failed: the page on display stays.
  void listingFailed() { pending_.reset(); }

  // The item at a list box index, or null.
  const json::Value* item(long index) const;

 private:
  struct Position {
    std::string pageStart;  // "after" of the page; empty for the first
    std::vector<std::string> backStack;  // page starts of the pages before
  };
  FileCall listing(std::string_view root, std::string_view path, const Position& at);

  std::string listingRoot_;
  std::string listingPath_;
  std::string nextCursor_;  // empty once the page on display was the last
  Position shown_;
  std::optional<Position> pending_;  // asked for, not yet listed
};

}  // namespace velkoran::window
