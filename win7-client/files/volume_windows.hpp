// The volume interface over kernel32, call for call.
#pragma once

#include "win7-client/files/volume.hpp"

namespace velkoran::files {

files::Volume& windowsVolume();

}  // namespace velkoran::files
