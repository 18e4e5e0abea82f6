#include "win7-client/window/process_windows.hpp"

namespace velkoran::window {

Process& process() {
  // Built on first use, by the entry before the window exists.
  static Process p;
  return p;
}

}  // namespace velkoran::window
