/*
 * Gives each side the area's length less 32, or the cap when that is larger or the area is at most
 * 100, then centres the result.
 */
#include "win7-client/layout.hpp"

namespace velkoran::layout {
namespace {

int fit(int available, int maximum) {
  const int size = available - 32;
  return (size > maximum || available <= 100) ? maximum : size;
}

}  // namespace

Rect initialWindow(const Rect& workArea) {
  const int width = fit(workArea.width, 1020);
  const int height = fit(workArea.height, 740);
  // A window larger than the area gets a negative offset: (100 - 1020) / 2 = -460.
  return {workArea.left + (workArea.width - width) / 2, workArea.top + (workArea.height - height) / 2,
          width, height};
}

}  // namespace velkoran::layout
