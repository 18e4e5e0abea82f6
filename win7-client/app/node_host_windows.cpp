#include "win7-client/app/node_host_windows.hpp"

#include "win7-client/base/shell_windows.hpp"
#include "win7-client/files/runner_windows.hpp"
#include "win7-client/identity/signin.hpp"
#include "win7-client/relay/youtube.hpp"
#include "win7-client/storage/action_journal.hpp"

namespace velkoran::app {

NodeHost::NodeHost(window::Process& process)
    : p_(process), sources_(p_.profileDir, [this] { return window::activeStore(p_); }) {}

json::Value NodeHost::status() {
  return relay::statusInfo(p_.client.get(), sources_);
}

// The store does not change under a running action, which holds actionGuard.
Result<json::Value> NodeHost::loadAction(const std::string& actionId) {
  return storage::loadAction(window::activeStore(p_), p_.client->session().deviceId, actionId);
}

Status NodeHost::saveAction(const std::string& actionId, const json::Value& record) {
  return storage::saveAction(window::activeStore(p_), p_.client->session().deviceId, actionId,
                             record);
}

Status NodeHost::openYouTube(const std::string& address) {
  return relay::openYouTube(address, base::shellOpen);
}

Status NodeHost::executeDesktop(const std::string& action, const std::string& value) {
  return relay::executeDesktop(desktop_, action, value);
}

Result<json::Value> NodeHost::executeFile(const std::string& action, const std::string& arguments,
                                          const std::string& actionId) {
  return files::executeFile(*p_.client, window::activeStore(p_), action, arguments, actionId);
}

Status NodeHost::admitFile(const std::string& action, const std::string& arguments) {
  return files::admitFile(*p_.client, window::activeStore(p_), action, arguments);
}

Status NodeHost::refreshAuthority() {
  auto view = identity::refresh(*p_.client);
  if (!view) return std::unexpected(view.error());
  return {};
}

}  // namespace velkoran::app
