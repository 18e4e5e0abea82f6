// The one runner of file commands, a peer's or the Files tab's: the gate,
// then the engine on a fresh store, so a root removed or replaced meanwhile
// is refused at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/files/entry.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::files {

// A peer's command: `arguments` as received.
Result<json::Value> executeFile(service::Client& client, const std::filesystem::path& accountRoot,
                                std::string_view action, std::string_view arguments,
                                std::string_view commandId);

// What a peer's command is refused before it is journaled, so that nothing
// of it looks uncertain: a change below a read-only root. Arguments that do
// not parse are left to the engine, which refuses them with its own code.
Status admitFile(service::Client& client, const std::filesystem::path& accountRoot,
                 std::string_view action, std::string_view arguments);

// The Files tab's: the arguments it built and their canonical text.
Result<json::Value> executeFile(service::Client& client, const std::filesystem::path& accountRoot,
                                std::string_view action, const files::FileArgs& args,
                                std::string_view arguments, std::string_view commandId);

}  // namespace velkoran::files
