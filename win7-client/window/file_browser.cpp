#include "win7-client/window/file_browser.hpp"

#include <array>
#include <utility>

#include "win7-client/relay/frames.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::window {
namespace {
using relay::isTrue;
using service::textOf;

// Uses parts as a stack that a second call goes on with, so ".." in the name can take back a part
// of the folder. The parts are views into path, whose text must outlive them.
void appendParts(std::vector<std::string_view>& parts, std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    // Without the npos case, npos + 1 would wrap to 0 and the loop would start over on the same
    // text for ever.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." with no name before it is kept: for "docs" and "../..", the first takes back docs and
    // the second stays as "..".
    if (part == ".." && !parts.empty() && parts.back() != "..")
      parts.pop_back();
    else
      parts.push_back(part);
  }
}

}  // namespace

std::string fileErrorText(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTexts = {{
      {"destination_exists", "Такое имя уже занято. Файл не перезаписан."},
      {"file_resource_not_granted", "Сначала нажмите «Добавить каталог»."},
      {"local_file_permission_denied",
       "Включите разрешение на чтение или изменение файлов во вкладке «Файлы»."},
      {"native_file_selfcheck_not_ready",
       "Нативная проверка файлов ещё не завершилась. Её результат доступен в диагностике."},
      {"file_root_changed_reselect_folder",
       "Каталог или диск изменился. Повторно выберите папку кнопкой «Добавить каталог»."},
      {files::message::kRootReadOnly, "Каталог открыт только для чтения"},
  }};
  for (const auto& [known, text] : kTexts)
    if (known == code) return std::string(text);
  return std::string(code);
}

namespace {

// The Russian noun form after a count: one, few (2 to 4) or many.
std::string_view counted(std::int64_t n, std::string_view one, std::string_view few,
                         std::string_view many) {
  const auto lastTwo = n % 100;
  const auto last = n % 10;
  if (lastTwo >= 11 && lastTwo <= 14) return many;
  if (last == 1) return one;
  if (last >= 2 && last <= 4) return few;
  return many;
}

std::string sizeText(std::int64_t size) {
  if (size < 1024)
    return std::to_string(size) + " " + std::string(counted(size, "байт", "байта", "байт"));
  constexpr std::string_view kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  std::int64_t tenths = size * 10 / 1024;
  std::size_t unit = 0;
  while (tenths >= 10240 && unit + 1 < std::size(kUnits)) {
    tenths /= 1024;
    ++unit;
  }
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "," + std::to_string(tenths % 10);
  return text + " " + std::string(kUnits[unit]);
}

}  // namespace

std::string trashContents(std::int64_t entries, std::int64_t size) {
  return std::to_string(entries) + " " +
         std::string(counted(entries, "объект", "объекта", "объектов")) + ", " + sizeText(size);
}

std::string trashLine(std::int64_t entries, std::int64_t size) {
  if (entries == 0) return "Корзина пуста";
  return "Корзина: " + trashContents(entries, size);
}

std::string emptyTrashQuestion(std::string_view root, std::int64_t entries, std::int64_t size) {
  return "Очистить корзину каталога «" + std::string(root) + "»? " + trashContents(entries, size) +
         " будут удалены навсегда.";
}

std::string itemLine(const json::Value& item) {
  return (isTrue(item, "directory") ? "[Каталог] " : "") + textOf(item, "name");
}

std::string targetName(std::string_view folder, std::string_view name) {
  std::vector<std::string_view> parts;
  appendParts(parts, folder);
  appendParts(parts, name);
  std::string joined;
  for (const auto part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

bool needsSelection(FileMenuItem item) {
  return item == FileMenuItem::kOpenFolder || item == FileMenuItem::kMove ||
         item == FileMenuItem::kCopy || item == FileMenuItem::kTrash;
}

std::optional<FileCall> menuCall(FileMenuItem item, const json::Value* selected,
                                 std::string_view root, std::string_view folder,
                                 std::string_view name) {
  const std::string target = targetName(folder, name);
  files::FileArgs args;
  args.Resource = std::string(root);
  switch (item) {
    case FileMenuItem::kMakeFolder:
      args.Path = target;
      return FileCall{"file.mkdir", std::move(args)};
    case FileMenuItem::kMove:
    case FileMenuItem::kCopy:
    case FileMenuItem::kTrash: {
      // localFileAction has already asked needsSelection; this check covers a caller that has not.
      if (!selected) return std::nullopt;
      args.Path = textOf(*selected, "path");
      // The version is the one from the listing on display, not one read afresh.
      args.Expected = textOf(*selected, "version");
      // Source and destination lie in the same root. kTrash carries the destination fields too.
      args.DestinationResource = std::string(root);
      args.Destination = target;
      const char* action = item == FileMenuItem::kMove   ? "file.move"
                           : item == FileMenuItem::kCopy ? "file.copy"
                                                         : "file.trash";
      return FileCall{action, std::move(args)};
    }
    case FileMenuItem::kOpenFolder:
    case FileMenuItem::kRestore:
    case FileMenuItem::kCloseAccess:
      return std::nullopt;
  }
  return std::nullopt;
}

FileCall FileBrowser::listing(std::string_view root, std::string_view path, const Position& at) {
  files::FileArgs args;
  args.Resource = std::string(root);
  args.Path = std::string(path);
  args.Limit = kBrowserPageSize;
  args.After = at.pageStart;
  // Just the wish is stored; shown_ must not move before the listing arrives. A later call
  // replaces a position still waiting.
  pending_ = at;
  return FileCall{"file.list", std::move(args)};
}

std::optional<FileCall> FileBrowser::firstPage(std::string_view root, std::string_view path) {
  if (busy) return std::nullopt;
  return listing(root, path, Position{});
}

std::optional<FileCall> FileBrowser::page(bool forward, std::string_view root,
                                          std::string_view path) {
  if (busy) return std::nullopt;
  // Compared with the last listing taken, so a path typed but not yet opened starts at its first
  // page, whichever button was pressed.
  if (root != listingRoot_ || path != listingPath_) return firstPage(root, path);
  Position at = shown_;
  if (forward) {
    if (nextCursor_.empty()) return std::nullopt;
    // From page "c1" with nextCursor_ "c2", pageStart becomes "c2" and the old "c1" goes on the
    // stack.
    at.backStack.push_back(std::exchange(at.pageStart, nextCursor_));
  } else {
    if (at.backStack.empty()) return std::nullopt;
    at.pageStart = at.backStack.back();
    at.backStack.pop_back();
  }
  return listing(root, path, at);
}

std::vector<std::string> FileBrowser::acceptListing(std::string_view root, std::string_view path,
                                                    const json::Value& result) {
  // The exchange empties pending_ as it is read, so one step cannot be applied twice.
  if (pending_) shown_ = *std::exchange(pending_, std::nullopt);
  listingRoot_ = std::string(root);
  listingPath_ = std::string(path);
  nextCursor_ = isTrue(result, "page_complete") ? std::string() : textOf(result, "after");
  items.clear();
  std::vector<std::string> lines;
  if (const auto found = result.find("items"); found != result.end() && found->is_array()) {
    for (const json::Value& item : *found) {
      // Skipped for items and lines alike, so that a list box index is also the index into items.
      if (!item.is_object()) continue;
      items.push_back(item);
      lines.push_back(itemLine(item));
    }
  }
  return lines;
}

// Takes LB_ERR (-1) as no item. The pointer goes into items and ends with the next listing or
// emptyFileList.
const json::Value* FileBrowser::item(long index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= items.size()) return nullptr;
  return &items[static_cast<std::size_t>(index)];
}

}  // namespace velkoran::window
