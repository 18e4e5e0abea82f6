/*
 * Checks the colour rules without a window: a table of button states compared with whole
 * ButtonLook values, and the set of white fields counted over all controls.
 */
#include "win7-client/window/theme.hpp"

#include <gtest/gtest.h>

namespace velkoran::window {
namespace {

TEST(ButtonLook, FaceAndTextPerState) {
  struct Case {
    const char* name;
    int id, activeTab;
    bool disabled, pressed;
    ButtonLook want;
  };
  // Id 231 appears with tab 0 and with tab 4 active: the pressed face is the same, but the text
  // changes from kText to kWhite. Id 104 keeps the normal face because it belongs to no tab.
  const Case cases[] = {
      {"active tab", 200, 0, false, false, {kButtonFace, kWhite}},
      {"inactive tab", 201, 0, false, false, {kInactiveTabFace, kText}},
      {"inactive tab, disabled", 260, 3, true, false, {kInactiveTabFace, kText}},
      {"active tab, disabled", 230, 3, true, false, {kDisabledFace, kWhite}},
      {"pressed inactive tab", 231, 0, false, true, {kPressedFace, kText}},
      {"pressed active tab", 231, 4, false, true, {kPressedFace, kWhite}},
      {"disabled send", 102, 0, true, false, {kDisabledFace, kWhite}},
      {"disabled and pressed", 204, 2, true, true, {kPressedFace, kWhite}},
      {"install, other tab active", 104, 5, false, false, {kButtonFace, kWhite}},
      {"tab number by id, not position", 202, 2, false, false, {kButtonFace, kWhite}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(buttonLook(c.id, c.activeTab, c.disabled, c.pressed), c.want) << c.name;
}

TEST(WhiteField, OnlyTheSevenInputFields) {
  using C = Control;
  int white = 0;
  // Each true adds 1, so an extra white field fails the count even if it is not named in the lists
  // below.
  for (const auto& s : controls()) white += whiteField(s.control);
  EXPECT_EQ(white, 7);
  for (C c : {C::kTranscript, C::kTaskInput, C::kLogin, C::kPassword, C::kDeviceList,
              C::kDeviceName, C::kPairingLink})
    EXPECT_TRUE(whiteField(c)) << static_cast<int>(c);
  for (C c : {C::kPathBox, C::kNameBox, C::kItems, C::kDiagnostics, C::kStatus})
    EXPECT_FALSE(whiteField(c)) << static_cast<int>(c);
}

}  // namespace
}  // namespace velkoran::window
