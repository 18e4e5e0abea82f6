// The relay node's host in the program: the actions on this PC, each on the
// account store and device current at its call.
#pragma once

#include <mutex>
#include <string>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/relay/desktop_windows.hpp"
#include "win7-client/relay/host.hpp"
#include "win7-client/relay/status_windows.hpp"
#include "win7-client/window/process_windows.hpp"

namespace velkoran::app {

class NodeHost final : public relay::Host {
 public:
  explicit NodeHost(window::Process& process);

  // This build has every operation.
  bool offers(Operation) const override { return true; }
  json::Value status() override;
  // Reports are kept in the node's memory only.
  Status saveResult(const std::string&, const json::Value&) override { return {}; }
  Result<json::Value> loadAction(const std::string& actionId) override;
  Status saveAction(const std::string& actionId, const json::Value& record) override;
  Status openYouTube(const std::string& address) override;
  Status executeDesktop(const std::string& action, const std::string& value) override;
  Result<json::Value> executeFile(const std::string& action, const std::string& arguments,
                                  const std::string& actionId) override;
  Status admitFile(const std::string& action, const std::string& arguments) override;
  // The account view's refresh, whose result the action does not need.
  Status refreshAuthority() override;
  std::mutex& actionGuard() override { return p_.actionGuard; }

 private:
  window::Process& p_;
  const relay::SystemStatusSources sources_;
  relay::WindowsDesktop desktop_;
};

}  // namespace velkoran::app
