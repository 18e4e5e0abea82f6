// The fixture of the engine's tests on the real volume under Wine: a fresh
// temporary folder granted as a root the way the folder chooser grants one
// (its canonical path and anchor), a store wired to the real guard, and a
// trash journal kept in memory.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "security/core/json_text.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/files/entry.hpp"
#include "win7-client/files/paths.hpp"
#include "win7-client/files/roots.hpp"
#include "win7-client/files/volume_windows.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::files {

class StoreOnWine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("files-" + storage::randomID().substr(0, 12));
    std::filesystem::create_directories(dir_);
    const auto path = canonicalNativePath(guard_, base::fromPath(dir_));
    ASSERT_TRUE(path) << path.error().text;
    const auto anchor = nativeRootAnchor(guard_, *path);
    ASSERT_TRUE(anchor) << anchor.error().text;
    root_ = {rootID(*path + "|" + *anchor), *path, "root", *anchor};
    store_.Roots = {root_};
    store_.Allowed = [](std::string_view) { return true; };
    wireNativeGuard(store_, guard_);
    store_.SaveTrash = [this](std::string_view id, const TrashRecord& record) -> Status {
      journal_[std::string(id)] = record;
      return {};
    };
    store_.LoadTrash = [this](std::string_view id) -> Result<TrashRecord> {
      const auto found = journal_.find(std::string(id));
      if (found == journal_.end()) return fail(ErrorKind::kNotFound, "no trash record");
      return found->second;
    };
    store_.RemoveTrash = [this](std::string_view id) -> Status {
      journal_.erase(std::string(id));
      return {};
    };
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The command on the root; "resource" is filled in, and
  // "destination_resource" too when there is a destination.
  Result<json::Value> attempt(std::string_view action, json::Value args,
                              std::string_view commandId = "local-test") {
    args["resource"] = root_.ID;
    if (args.contains("destination")) args["destination_resource"] = root_.ID;
    return run(store_, action, args.dump(), commandId);
  }
  json::Value call(std::string_view action, json::Value args,
                   std::string_view commandId = "local-test") {
    auto result = attempt(action, std::move(args), commandId);
    EXPECT_TRUE(result) << action << ": " << result.error().text;
    return result ? *result : json::Value();
  }
  // The refusal's text, or what succeeded.
  std::string refusal(std::string_view action, json::Value args,
                      std::string_view commandId = "local-test") {
    auto result = attempt(action, std::move(args), commandId);
    return result ? "succeeded: " + result->dump() : result.error().text;
  }
  std::string versionOf(std::string_view relative) {
    return call("file.stat", {{"path", relative}})["version"];
  }

  std::filesystem::path at(std::string_view relative) const {
    return dir_ / base::toPath(relative);
  }
  static std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  // How a snapshot shows a file with these bytes, and a folder.
  static std::string fileEntry(std::string_view bytes) {
    return std::to_string(bytes.size()) + " bytes, sha256 " + protocol::hash(bytes);
  }
  static constexpr std::string_view kFolderEntry = "<folder>";
  // Every entry under the root by its relative path ("/" between names, as
  // the folder spells them), shown as above.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      std::string relative = base::fromPath(entry.path().lexically_relative(dir_));
      for (char& c : relative)
        if (c == '\\') c = '/';
      entries[relative] =
          entry.is_directory() ? std::string(kFolderEntry) : fileEntry(contentOf(entry.path()));
    }
    return entries;
  }

  NativeGuard guard_{files::windowsVolume(), {}};
  std::filesystem::path dir_;
  FileRoot root_;
  FileStore store_;
  std::map<std::string, TrashRecord> journal_;
};

}  // namespace velkoran::files
