/*
 * Checks two parts of the record store without any Windows call: the upward walk that refuses
 * reparse points, and the memory that spares a repeated unseal. Both take the system call as a
 * function, so FakeVolume stands in for file attributes and CountingUnseal for DPAPI. Each fake
 * logs how it was used, and the tests compare that log as well as the returned result. The
 * functions they hand out point back at the fake, so it has to outlive the call that uses them.
 */
#include "win7-client/storage/records.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velkoran::storage {
namespace {

namespace fs = std::filesystem;

// A fake file system: attributes per path; a path missing here cannot be read.
struct FakeVolume {
  std::map<fs::path, std::uint32_t> attributes;
  std::vector<fs::path> visited = {};

  AttributeReader reader() {
    return [this](const fs::path& p) -> std::optional<std::uint32_t> {
      // Logged before the lookup, so a path whose attributes cannot be read still counts as
      // visited.
      visited.push_back(p);
      const auto it = attributes.find(p);
      if (it == attributes.end()) return std::nullopt;
      return it->second;
    };
  }
};

constexpr std::uint32_t kDirectory = 0x10;
constexpr std::uint32_t kReparse = 0x400;

TEST(ReparseChain, WalksUpToTheRootOfAnAbsolutePath) {
  FakeVolume volume{{{"/", kDirectory}, {"/users", kDirectory}, {"/users/me", kDirectory}}};
  EXPECT_TRUE(refuseReparseChain("/users/me", volume.reader()));
  EXPECT_EQ(volume.visited, (std::vector<fs::path>{"/users/me", "/users", "/"}));
}

TEST(ReparseChain, RefusesAReparsePointAnywhereOrAnUnreadableStep) {
  struct Case {
    const char* name;
    std::map<fs::path, std::uint32_t> attributes;
  };
  // Each case walks up from /a/b, and one bad step is enough. The junction in the middle carries
  // 0x400 alone, so the refusal cannot depend on the directory bit. The unreadable parent is
  // simply left out of the map and gets the same message as a real link.
  const Case cases[] = {
      {"link at the leaf", {{"/", kDirectory}, {"/a", kDirectory}, {"/a/b", kDirectory | kReparse}}},
      {"junction in the middle", {{"/", kDirectory}, {"/a", kReparse}, {"/a/b", kDirectory}}},
      {"reparse root", {{"/", kDirectory | kReparse}, {"/a", kDirectory}, {"/a/b", kDirectory}}},
      {"unreadable parent", {{"/", kDirectory}, {"/a/b", kDirectory}}},
  };
  for (const auto& c : cases) {
    FakeVolume volume{c.attributes};
    const auto walked = refuseReparseChain("/a/b", volume.reader());
    ASSERT_FALSE(walked) << c.name;
    EXPECT_EQ(walked.error().text, message::kReparsePoint) << c.name;
  }
}

TEST(ReparseChain, RelativePathStopsAtItsStart) {
  // The parent of "a" is the empty path, which has no entry here: reading it would give nullopt
  // and fail the walk.
  FakeVolume volume{{{"a/b", kDirectory}, {"a", kDirectory}}};
  EXPECT_TRUE(refuseReparseChain("a/b", volume.reader()));
  EXPECT_EQ(volume.visited, (std::vector<fs::path>{"a/b", "a"}));
}

// Unsealing here counts the calls and answers "plain:" and the sealed bytes,
// or fails for bytes starting with '!'.
struct CountingUnseal {
  int calls = 0;
  UnsealedRecords::Unseal fn() {
    return [this](std::string_view sealed) -> Result<std::string> {
      ++calls;
      if (sealed.starts_with('!')) return fail("DPAPI failed");
      return "plain:" + std::string(sealed);
    };
  }
};

TEST(UnsealedRecords, UnsealsAgainOnlyWhenTheFileHoldsOtherBytes) {
  UnsealedRecords records;
  CountingUnseal unseal;
  const fs::path a = "/store/file-selfcheck.dpapi", b = "/other/file-selfcheck.dpapi";
  struct Step {
    const char* name;
    fs::path path;
    std::string sealed;
    std::string want;  // empty: the unseal fails
    int calls;         // unseals so far
  };
  // The count runs on over one records object. Reading s1 twice at the first path costs one call,
  // s2 makes it two, and going back to s1 makes it three, because only the latest bytes of a path
  // count. Equal bytes at the second path are unsealed on their own.
  const Step steps[] = {
      {"first read", a, "s1", "plain:s1", 1},
      {"same bytes", a, "s1", "plain:s1", 1},
      {"replaced", a, "s2", "plain:s2", 2},
      {"the bytes before again", a, "s1", "plain:s1", 3},
      {"same bytes at another path", b, "s1", "plain:s1", 4},
      {"unreadable", a, "!bad", "", 5},
      {"a failure is not kept", a, "!bad", "", 6},
      {"readable again", a, "s1", "plain:s1", 7},
  };
  for (const auto& step : steps) {
    const auto text = records.text(step.path, step.sealed, unseal.fn());
    if (step.want.empty()) {
      EXPECT_FALSE(text) << step.name;
    } else {
      ASSERT_TRUE(text) << step.name;
      EXPECT_EQ(*text, step.want) << step.name;
    }
    EXPECT_EQ(unseal.calls, step.calls) << step.name;
  }
}

TEST(UnsealedRecords, OnlyRecordsWithoutSecretsAreKept) {
  EXPECT_TRUE(keepsUnsealed("/p/accounts/x/file-selfcheck.dpapi"));
  EXPECT_TRUE(keepsUnsealed("/p/accounts/x/file-roots.dpapi"));
  // The whole file name has to match: a trailing .new or a leading x- is enough to be left out.
  for (const char* name : {"identity.dpapi", "session.dpapi", "pending.dpapi",
                           "file-selfcheck.dpapi.new", "x-file-roots.dpapi"})
    EXPECT_FALSE(keepsUnsealed(fs::path("/p") / name)) << name;
}

}  // namespace
}  // namespace velkoran::storage
