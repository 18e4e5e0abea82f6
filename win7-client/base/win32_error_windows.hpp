#pragma once

#include <windows.h>

#include <filesystem>
#include <string_view>

#include "security/core/error.hpp"

namespace velkoran::base {

// "op path: system text"; missing files and directories become kNotFound so
// that callers can tell a record that was never written from a failure.
Error systemError(std::string_view op, const std::filesystem::path& path, DWORD code);
// "op: system text", for a call on a handle.
Error systemError(std::string_view op, DWORD code);

}  // namespace velkoran::base
