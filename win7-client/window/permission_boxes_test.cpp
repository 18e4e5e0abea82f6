#include "win7-client/window/permission_boxes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "win7-client/service/preferences.hpp"

namespace velkoran::window {
namespace {

// Every saved desktop category has its one box, so restoring a record and
// clicking a box speak of the same permission.
TEST(PermissionBoxes, EachDesktopCategoryHasOneBox) {
  std::set<std::string_view> boxed;
  for (const auto& b : permissionBoxes()) {
    if (b.permission == Permission::kDesktop) {
      EXPECT_TRUE(boxed.insert(b.category).second) << b.category;
    }
  }
  EXPECT_EQ(boxed, std::set<std::string_view>(service::kDesktopCategories.begin(),
                                              service::kDesktopCategories.end()));
  EXPECT_EQ(desktopBox("unknown"), nullptr);
}

TEST(PermissionBoxes, ByControlId) {
  struct Case {
    int id;
    Permission permission;
    std::string_view category;
    bool inBox;
  };
  const Case cases[] = {
      {105, Permission::kStatus, "", false},
      {121, Permission::kYouTube, "", false},
      {250, Permission::kDesktop, "apps", true},
      {251, Permission::kDesktop, "browser", true},
      {252, Permission::kDesktop, "audio", true},
      {253, Permission::kDesktop, "lock", true},
      {261, Permission::kDesktop, "files_read", true},
      {262, Permission::kDesktop, "files_write", true},
  };
  for (const Case& c : cases) {
    const PermissionBox* b = permissionBox(c.id);
    ASSERT_NE(b, nullptr) << c.id;
    EXPECT_EQ(b->permission, c.permission) << c.id;
    EXPECT_EQ(b->category, c.category) << c.id;
    EXPECT_EQ(b->notSavedInBox, c.inBox) << c.id;
    EXPECT_TRUE(b->notSaved.starts_with("Разрешение не сохранено")) << c.id;
  }
  // The AI box and the send button are not permission boxes.
  EXPECT_EQ(permissionBox(120), nullptr);
  EXPECT_EQ(permissionBox(102), nullptr);
}

}  // namespace
}  // namespace velkoran::window
