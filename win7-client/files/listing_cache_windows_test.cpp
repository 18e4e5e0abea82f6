// Watches on the real volume under Wine: every kind of change a kept
// listing depends on reaches the watch, and a listing kept between pages
// follows the folder as a fresh one does.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "win7-client/files/listing_cache.hpp"
#include "win7-client/files/wine_store_test.hpp"

namespace velkoran::files {
namespace {

using namespace std::chrono_literals;

// Windows tells a watch before the changing call returns; Wine a moment later.
bool toldWithin(const VolumeWatch& watch, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The watch is asked before the clock, so a change already told counts even with no patience
  // left.
  while (!told(watch)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WatchesOnWine : public StoreOnWine {
 protected:
  void SetUp() override {
    StoreOnWine::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // lines below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir_ / "sub" / "deeper");
    // These files exist before any watch is made, so making them cannot count as a change.
    for (const char* name : {"a.txt", "b.txt", "sub/deeper/c.txt"}) put(at(name), "abc");
  }

  ListingCache cache_{windowsVolume()};
};

// One change and whether the watch that should hear of it covers the whole tree or just the
// folder's own entries.
struct Change {
  std::string what;
  bool subtree;
  std::function<void()> change;
};

void expectEachTold(ListingCache& cache, const std::filesystem::path& dir,
                    const std::vector<Change>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a new watch, so news of an earlier change cannot satisfy it.
    const auto watch = cache.watch(base::fromPath(dir), c.subtree);
    // The pause gives late news time to arrive, so a watch told without cause is caught before the
    // change is made.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(told(watch)) << "told before anything changed";
    c.change();
    EXPECT_TRUE(toldWithin(watch, 5s));
  }
}

TEST_F(WatchesOnWine, EveryChangeOfTheFolderItselfIsTold) {
  // The order matters: the last case writes "renamed.txt", which exists because the case before it
  // renamed "b.txt".
  expectEachTold(
      cache_, dir_,
      {
          {"a file made", false, [this] { put(at("new.txt"), ""); }},
          {"a folder made", false, [this] { std::filesystem::create_directory(at("made")); }},
          {"a file deleted", false, [this] { std::filesystem::remove(at("a.txt")); }},
          {"a file renamed", false,
           [this] { std::filesystem::rename(at("b.txt"), at("renamed.txt")); }},
          {"a file written", false, [this] { put(at("renamed.txt"), "longer content"); }},
      });
}

// Wine's wineserver hears neither of an attribute nor of anything below the
// folder's own entries.
TEST_F(WatchesOnWine, AttributeChangesAndChangesFarBelowAreTold) {
  // Only Wine's ntdll exports this function, so finding it tells Wine from Windows at run time.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine tells a watch of neither";
  expectEachTold(
      cache_, dir_,
      {
          {"a file made read-only", false,
           [this] { SetFileAttributesW(at("b.txt").c_str(), FILE_ATTRIBUTE_READONLY); }},
          {"a file made deep below", true, [this] { put(at("sub/deeper/new.txt"), "x"); }},
          {"a file written deep below", true,
           [this] { put(at("sub/deeper/c.txt"), "longer content"); }},
      });
  // Windows does not delete a read-only file, so the attribute is taken off before the tree is
  // removed.
  SetFileAttributesW(at("b.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WatchesOnWine, AKeptListingFollowsTheFolder) {
  std::filesystem::create_directory(at("many"));
  // The names run from "f100" to "f139", all of one length, so name order is number order and a
  // page of ten ends at "f109".
  for (int i = 0; i < 40; ++i) put(at("many/f" + std::to_string(100 + i)), "");
  int lists = 0;
  store_.List = [this, &lists, list = store_.List](std::string_view folder, std::size_t limit) {
    ++lists;
    return list(folder, limit);
  };
  store_.Listings = &cache_;
  store_.ListingScope = "scope";
  // Shares roots, permissions and guard with the store under test but is given no listings, so it
  // reads the folder each time.
  FileStore plain;
  plain.Roots = store_.Roots;
  plain.Allowed = store_.Allowed;
  wireNativeGuard(plain, guard_);
  auto fresh = [&](const json::Value& args) {
    auto result = run(plain, "file.list", json::Value(args).dump(), "local-test");
    EXPECT_TRUE(result) << result.error().text;
    return result ? *result : json::Value();
  };

  const json::Value first = {{"resource", root_.ID}, {"path", "many"}, {"limit", 10}};
  const json::Value second = {
      {"resource", root_.ID}, {"path", "many"}, {"limit", 10}, {"after", "f109"}};
  ASSERT_EQ(call("file.list", first)["after"], "f109");
  EXPECT_EQ(call("file.list", second), fresh(second));
  // The single read was made for the first page. The plain store's reads are not counted here.
  EXPECT_EQ(lists, 1) << "the second page came from the kept listing";

  // "f109-new" sorts right after the cursor "f109", so it must lead the second page, while the
  // removed "f111" must be gone from it.
  put(at("many/f109-new"), "");
  std::filesystem::remove(at("many/f111"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A stale page is allowed for a moment because Wine tells the watch late. The loop ends when
  // both stores agree or after five seconds, and the checks below then decide.
  while (call("file.list", second) != fresh(second) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const json::Value page = call("file.list", second);
  EXPECT_EQ(page, fresh(second));
  // Agreement alone could mean that both answers missed the change, so the new name is looked for
  // as well.
  EXPECT_EQ(page["items"][0]["name"], "f109-new");
}

}  // namespace
}  // namespace velkoran::files
