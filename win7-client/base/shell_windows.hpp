// The system's "open" of an address or a file, as the desktop shell does it.
#pragma once

#include <string>

#include "security/core/error.hpp"

namespace velkoran::base {

// ShellExecuteW with the verb "open", no owner, parameters or directory, shown
// normally; fails with the result code when the shell reports 32 or less.
Status shellOpen(const std::string& target);

}  // namespace velkoran::base
