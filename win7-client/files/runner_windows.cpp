/*
 * Carries out file commands from both callers in the same way: gate first, then the engine on a
 * store taken for that one call. The check made before journaling uses such a store too, but skips
 * the gate.
 */
#include "win7-client/files/runner_windows.hpp"

#include "win7-client/files/selfcheck.hpp"
#include "win7-client/files/selfcheck_windows.hpp"
#include "win7-client/files/store_windows.hpp"

namespace velkoran::files {
namespace {

template <class Run>
Result<json::Value> gated(service::Client& client, const std::filesystem::path& accountRoot,
                          const Run& run) {
  // Checked before the store is taken, so a refused command has no effect here at all.
  if (!fileSelfCheckPassed(accountRoot))
    return fail(std::string(files::message::kSelfCheckNotReady));
  startIdleListingRelease();
  // The local handle keeps the store alive while run works on a reference to it.
  const auto store = currentFileStore(client, accountRoot);
  return run(*store);
}

}  // namespace

Result<json::Value> executeFile(service::Client& client, const std::filesystem::path& accountRoot,
                                std::string_view action, std::string_view arguments,
                                std::string_view commandId) {
  return gated(client, accountRoot, [&](files::FileStore& store) {
    return files::run(store, action, arguments, commandId);
  });
}

Status admitFile(service::Client& client, const std::filesystem::path& accountRoot,
                 std::string_view action, std::string_view arguments) {
  files::FileArgs args;
  if (!json::strict(arguments, args)) return {};
  // Without the gate, a change below a read-only root is refused even while the self-check has not
  // passed.
  return files::writable(*currentFileStore(client, accountRoot), action, args);
}

Result<json::Value> executeFile(service::Client& client, const std::filesystem::path& accountRoot,
                                std::string_view action, const files::FileArgs& args,
                                std::string_view arguments, std::string_view commandId) {
  return gated(client, accountRoot, [&](files::FileStore& store) {
    return files::run(store, action, args, arguments, commandId);
  });
}

}  // namespace velkoran::files
