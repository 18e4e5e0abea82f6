// The volume interface over kernel32, call for call.
#pragma once

#include "win7-client/files/volume.hpp"

namespace velkoran::win {

files::Volume& windowsVolume();

}  // namespace velkoran::win
