// Listing a large folder, or searching a large tree, through the file engine
// on the real volume as the client wires it, against a bare FindFirstFileW
// enumeration of the same folder or tree in the same run.
//   file_listing list DIR ENTRIES RUNS
// makes DIR hold ENTRIES files (once) and pages through it with "file.list";
//   file_listing search DIR FOLDERS ENTRIES RUNS
// makes DIR a tree of FOLDERS folders and ENTRIES entries in all (once) and
// pages through a recursive "file.search" of it. Both print one JSON object
// of seconds per run: "bare", "first_page", "walk", and the pages of a walk.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/files/entry.hpp"
#include "win7-client/files/guard.hpp"
#include "win7-client/files/listing_cache.hpp"
#include "win7-client/files/paths.hpp"
#include "win7-client/files/roots.hpp"
#include "win7-client/files/volume_windows.hpp"

namespace {

using namespace velkoran;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fill(const std::string& dir, int entries) {
  CreateDirectoryW(base::w(dir).c_str(), nullptr);
  for (int i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "\\entry-%06d.txt", i);
    const HANDLE h = CreateFileW(base::w(dir + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

// Twenty top folders of equal share, the rest of the folders spread below
// them, and the files spread over all of them.
void fillTree(const std::string& dir, int folders, int entries) {
  constexpr int kTop = 20;
  CreateDirectoryW(base::w(dir).c_str(), nullptr);
  const int below = (folders - kTop) / kTop;
  const int filesPerFolder = (entries - folders) / folders;
  for (int t = 0; t < kTop; ++t) {
    const auto top = dir + "\\top-" + std::to_string(t);
    fill(top, filesPerFolder);
    for (int b = 0; b < below; ++b) fill(top + "\\sub-" + std::to_string(b), filesPerFolder);
  }
}

// Entries in the folder, and with `recursive` in every folder below it.
std::size_t bareEnumeration(const std::string& dir, bool recursive = false) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(base::w(dir + "\\*").c_str(), &found);
  std::size_t n = 0;
  if (search == INVALID_HANDLE_VALUE) return n;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    ++n;
    if (recursive && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      n += bareEnumeration(dir + "\\" + base::utf16ToUtf8(std::u16string_view(
                                             reinterpret_cast<const char16_t*>(name.data()),
                                             name.size())),
                           true);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return n;
}

std::string jsonList(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool search = argc == 6 && std::wstring_view(argv[1]) == L"search";
  if (!(argc == 5 && std::wstring_view(argv[1]) == L"list") && !search) {
    std::fprintf(stderr, "usage: file_listing list DIR ENTRIES RUNS\n"
                         "       file_listing search DIR FOLDERS ENTRIES RUNS\n");
    return 2;
  }
  const std::string dir =
      base::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[2])));
  const int entries = std::wcstol(argv[search ? 4 : 3], nullptr, 10);
  const int runs = std::wcstol(argv[search ? 5 : 4], nullptr, 10);
  if (search)
    fillTree(dir, std::wcstol(argv[3], nullptr, 10), entries);
  else
    fill(dir, entries);

  const files::NativeGuard guard{files::windowsVolume(), {}};
  const auto path = files::canonicalNativePath(guard, dir);
  const auto anchor = path ? files::nativeRootAnchor(guard, *path) : path;
  if (!path || !anchor) {
    std::fprintf(stderr, "no root: %s\n", (path ? anchor : path).error().text.c_str());
    return 1;
  }
  const files::FileRoot root{files::rootID(*path + "|" + *anchor), *path, "bench", *anchor};

  std::vector<double> bare, first, walk;
  int pages = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    if (bareEnumeration(dir, search) < static_cast<std::size_t>(entries)) return 1;
    bare.push_back(since(start));

    // Every run starts with nothing kept, as a walk that begins now would.
    files::ListingCache listings(files::windowsVolume());
    std::string after;
    pages = 0;
    start = Clock::now();
    for (;;) {
      // A store per page, as the client makes one per command.
      files::FileStore store;
      store.Roots = {root};
      store.Allowed = [](std::string_view) { return true; };
      files::wireNativeGuard(store, guard);
      store.Listings = &listings;
      store.ListingScope = "bench";
      json::Value args = {{"resource", root.ID}, {"limit", 200}};
      if (search) args["recursive"] = true;
      if (!after.empty()) args["after"] = after;
      const auto page =
          files::run(store, search ? "file.search" : "file.list", args.dump(), "bench");
      if (!page) {
        std::fprintf(stderr, "page %d: %s\n", pages, page.error().text.c_str());
        return 1;
      }
      if (++pages == 1) first.push_back(since(start));
      if ((*page)["page_complete"].get<bool>()) break;
      after = (*page)["after"].get<std::string>();
    }
    walk.push_back(since(start));
  }
  std::printf("{\"entries\": %d, \"pages\": %d, \"bare\": %s, \"first_page\": %s, \"walk\": %s}\n",
              entries, pages, jsonList(bare).c_str(), jsonList(first).c_str(), jsonList(walk).c_str());
  return 0;
}
