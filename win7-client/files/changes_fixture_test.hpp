// Test support for the commands that change files: a granted C:\Work and
// C:\Other on the fake volume (the client's profile inside C:\Work, its
// program directory outside both), a trash journal kept in memory as the
// sealed records would be kept across process deaths, and a Reached hook
// that records every persisted step and can kill the command at one of them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/protocol.hpp"
#include "win7-client/files/entry.hpp"
#include "win7-client/files/fake_volume_test.hpp"
#include "win7-client/files/paths.hpp"

namespace velkoran::files::test {

inline constexpr std::string_view kCommandId = "local-0123456789abcdef";
inline constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Thrown by the Reached hook at the chosen step: the process dies right there.
struct Killed {
  std::string step;
};

inline std::string codeOf(const Result<json::Value>& result) {
  return result ? "ok" : result.error().text;
}

// The "data" and "sha256" of one "file.write" chunk.
inline json::Value chunkOf(std::string_view bytes) {
  return {{"data", protocol::encode(bytes)}, {"sha256", protocol::hash(bytes)}};
}

// n bytes of every value, not all printable.
inline std::string bytesOf(std::size_t n, int seed = 1) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i)
    bytes.push_back(static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 256));
  return bytes;
}

// The arguments with the keys of `more` put over them.
inline json::Value merged(json::Value args, const json::Value& more) {
  for (const auto& [key, value] : more.items()) args[key] = value;
  return args;
}

// Public: the case tables arrange the fixture through lambdas.
class FileChanges : public ::testing::Test {
 public:
  static constexpr const char* kProfile = "C:\\Work\\AppData\\Velkoran";
  static constexpr const char* kProgram = "C:\\Program Files\\Velkoran";
  static constexpr const char* kTrash = "C:\\Work\\.velkoran-trash";
  static constexpr const char* kScope = "C:\\Profile|dev-0123456789abcdef";

  FileChanges() {
    fs.addFile(std::string(kProfile) + "\\keys.dpapi", "sealed");
    fs.addFile(std::string(kProgram) + "\\velkoran.exe", "MZ");
    fs.mkdir("C:\\Other");
    auto chosen = chooseRoot(guard, "C:\\Work", {});
    if (chosen) chosen = chooseRoot(guard, "C:\\Other", *chosen);
    EXPECT_TRUE(chosen) << chosen.error().text;
    if (chosen) roots = *chosen;
    work = roots.at(0);
    other = roots.at(1);
    freshStore();
  }

  void TearDown() override {
    EXPECT_EQ(fs.openHandles(), 0u) << "a handle was left open";
    EXPECT_EQ(fs.badCloses, 0) << "a handle was closed twice";
  }

  // The store as a new process builds it: the same volume, roots and journal.
  void freshStore() {
    store = std::make_unique<FileStore>();
    wireNativeGuard(*store, guard);
    listings.clear();
    store->Listings = &listings;
    store->ListingScope = kScope;
    store->Roots = roots;
    store->Allowed = [this](std::string_view category) {
      return allowed.contains(std::string(category));
    };
    store->SaveTrash = [this](std::string_view id, const TrashRecord& record) -> Status {
      if (failSave) return fail("the journal's disk is full");
      journal[std::string(id)] = record;
      return {};
    };
    store->LoadTrash = [this](std::string_view id) -> Result<TrashRecord> {
      if (!protocol::isIdentifier(id)) return fail(std::string(message::kInvalidTrashID));
      const auto found = journal.find(std::string(id));
      if (found == journal.end())
        return fail(ErrorKind::kNotFound, "no trash record " + std::string(id));
      return found->second;
    };
    store->RemoveTrash = [this](std::string_view id) -> Status {
      journal.erase(std::string(id));
      return {};
    };
    store->Reached = [this](std::string_view step) {
      steps.emplace_back(step);
      if (onStep) onStep(step);
      if (step == killAt) throw Killed{std::string(step)};
    };
  }

  // Arguments naming the Work root unless they name a resource themselves.
  std::string argsOf(json::Value args) const {
    if (!args.contains("resource")) args["resource"] = work.ID;
    return args.dump();
  }

  Result<json::Value> exec(std::string_view action, json::Value args = json::Value::object(),
                           std::string_view commandId = kCommandId) {
    auto result = run(*store, action, argsOf(std::move(args)), commandId);
    EXPECT_EQ(fs.openHandles(), 0u) << action << " left a handle open; " << codeOf(result);
    return result;
  }

  std::string versionOf(std::string_view path) { return fileVersion(fs.entryStatus(path).value()); }

  static std::string partOf(std::string_view path, std::string_view id = kCommandId) {
    return std::string(path) + std::string(kPartInfix) + std::string(id);
  }
  static std::string trashOf(std::string_view id) {
    return std::string(kTrash) + "\\" + std::string(id);
  }

  // Every file below the folder by its relative path ("/a/b.txt"), with its
  // content; folders as "/a/" with an empty content, so empty ones show too.
  std::map<std::string, std::string> treeOf(const std::string& folder,
                                            const std::string& relative = "") {
    std::map<std::string, std::string> tree;
    const auto entries = fs.readDirectory(folder, 1000000);
    EXPECT_TRUE(entries) << folder;
    if (!entries) return tree;
    for (const auto& entry : *entries) {
      const auto path = folder + "\\" + entry.name;
      const auto name = relative + "/" + entry.name;
      if (entry.info.directory()) {
        tree[name + "/"] = "";
        tree.merge(treeOf(path, name));
      } else {
        tree[name] = fs.content(path);
      }
    }
    return tree;
  }

  // The names in the folder that are part files of a copy.
  std::vector<std::string> partsIn(const std::string& folder) {
    std::vector<std::string> parts;
    const auto entries = fs.readDirectory(folder, 1000000);
    EXPECT_TRUE(entries) << folder;
    if (entries)
      for (const auto& entry : *entries)
        if (entry.name.find(kPartInfix) != std::string::npos) parts.push_back(entry.name);
    return parts;
  }

  FakeVolume fs;
  ListingCache listings{fs};
  NativeGuard guard{fs, {kProfile, kProgram}};
  std::vector<FileRoot> roots;
  FileRoot work;
  FileRoot other;
  std::unique_ptr<FileStore> store;
  std::set<std::string> allowed{"files_read", "files_write"};
  std::map<std::string, TrashRecord> journal;
  bool failSave = false;
  std::vector<std::string> steps;                // every step reached, in order
  std::function<void(std::string_view)> onStep;  // looks at the disk at each step
  std::string killAt;                            // the step the command dies at
  std::map<std::string, std::string> noted;      // what a case's steps hand on to the next
};

}  // namespace velkoran::files::test
