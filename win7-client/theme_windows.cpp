#include "win7-client/theme_windows.hpp"

namespace velkoran::win {

const ThemeBrushes& themeBrushes() {
  // Kept until the process ends; the system frees them then.
  static const ThemeBrushes brushes{CreateSolidBrush(kBackgroundColour),
                                    CreateSolidBrush(kWhiteColour)};
  return brushes;
}

}  // namespace velkoran::win
