/*
 * Turns the palette into GDI drawing: shared brushes for control backgrounds, and a button painted
 * as face, focus rectangle and then label. The colours of a button come from buttonLook.
 */
#include "win7-client/window/theme_windows.hpp"

#include <cstring>
#include <string>

#include "win7-client/base/handles_windows.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/window/controls_windows.hpp"

namespace velkoran::window {

const ThemeBrushes& themeBrushes() {
  // Filled by position, so the order must follow the members: background, then white.
  static const ThemeBrushes brushes{CreateSolidBrush(colorRef(kBackground)),
                                    CreateSolidBrush(colorRef(kWhite))};
  return brushes;
}

HBRUSH paintControl(HDC dc, bool whiteField) {
  SetTextColor(dc, colorRef(kText));
  if (whiteField) {
    // Colours the cells behind the text; the returned brush covers the rest of the control.
    SetBkColor(dc, colorRef(kWhite));
    return themeBrushes().white;
  }
  SetBkMode(dc, TRANSPARENT);
  return themeBrushes().background;
}

void drawButton(const DRAWITEMSTRUCT* item, int activeTab, HFONT font) {
  if (!item) return;
  DRAWITEMSTRUCT d;
  std::memcpy(&d, item, sizeof d);
  if (d.CtlType != ODT_BUTTON) return;

  const ButtonLook look = buttonLook(static_cast<int>(d.CtlID), activeTab,
                                     d.itemState & ODS_DISABLED, d.itemState & ODS_SELECTED);
  {
    // A new brush for every drawing, freed at the end of this block once the face is filled.
    base::UniqueGdiObject face(CreateSolidBrush(colorRef(look.face)));
    FillRect(d.hDC, &d.rcItem, static_cast<HBRUSH>(face.get()));
  }
  SetTextColor(d.hDC, colorRef(look.text));
  SetBkMode(d.hDC, TRANSPARENT);
  // The button's device context is lent to us: give its font back.
  const HGDIOBJ previous = SelectObject(d.hDC, font);
  if (d.itemState & ODS_FOCUS) DrawFocusRect(d.hDC, &d.rcItem);
  const std::wstring label = base::w(text(d.hwndItem));
  RECT area = d.rcItem;
  // DT_VCENTER works only together with DT_SINGLELINE.
  DrawTextW(d.hDC, label.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(d.hDC, previous);
}

}  // namespace velkoran::window
