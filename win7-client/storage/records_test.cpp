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
  FakeVolume volume{{{"a/b", kDirectory}, {"a", kDirectory}}};
  EXPECT_TRUE(refuseReparseChain("a/b", volume.reader()));
  EXPECT_EQ(volume.visited, (std::vector<fs::path>{"a/b", "a"}));
}

}  // namespace
}  // namespace velkoran::storage
