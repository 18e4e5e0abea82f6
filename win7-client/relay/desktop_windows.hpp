// The desktop actions on this Windows PC.
#pragma once

#include "win7-client/relay/desktop.hpp"

namespace velkoran::relay {

DesktopSystem windowsDesktop();

}  // namespace velkoran::relay
