/*
 * Chooses button colours from tab, disabled and pressed state, and tells which controls are white
 * fields.
 */
#include "win7-client/window/theme.hpp"

namespace velkoran::window {

ButtonLook buttonLook(int id, int activeTab, bool disabled, bool pressed) {
  const int tab = tabOfButton(id);
  const bool inactiveTab = tab >= 0 && tab != activeTab;
  Colour face = disabled ? kDisabledFace : kButtonFace;
  if (inactiveTab) face = kInactiveTabFace;
  // Later assignments win. The text ignores pressing: a pressed inactive tab gets kPressedFace
  // with kText.
  if (pressed) face = kPressedFace;
  return {face, inactiveTab ? kText : kWhite};
}

bool whiteField(Control control) {
  using C = Control;
  switch (control) {
    case C::kTranscript:
    case C::kTaskInput:
    case C::kLogin:
    case C::kPassword:
    case C::kDeviceList:
    case C::kDeviceName:
    case C::kPairingLink:
      return true;
    default:
      return false;
  }
}

}  // namespace velkoran::window
