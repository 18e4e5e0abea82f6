#include "win7-client/relay/node.hpp"

#include "security/core/protocol.hpp"
#include "win7-client/net/transport.hpp"

namespace velkoran::relay {

const json::Value* KeptReports::find(const std::string& key) const {
  const auto kept = reports_.find(key);
  return kept == reports_.end() ? nullptr : &kept->second;
}

void KeptReports::keep(const std::string& key, json::Value report) {
  if (!reports_.insert_or_assign(key, std::move(report)).second) return;
  order_.push_back(key);
  if (order_.size() <= kKeptReports) return;
  reports_.erase(order_.front());
  order_.pop_front();
}

NodeJournal::NodeJournal(Host& host, storage::JournalCodes codes)
    : load_([&host](const std::string& actionId) { return host.loadAction(actionId); }),
      save_([&host](const std::string& actionId, const json::Value& record) {
        return host.saveAction(actionId, record);
      }),
      journal_(load_, save_, codes) {}

Status pulse(service::Client& client, std::string_view instanceId) {
  if (instanceId.size() != 32 || !protocol::isIdentifier(instanceId))
    return fail(std::string(message::kInvalidInstance));
  const json::Value body = {{"instance_id", instanceId}, {"platform", "windows"}};
  json::Value answer;
  if (auto ok =
          client.call("api/auto-host/pulse", service::encodeBody(body), service::readInto(answer));
      !ok)
    return ok;
  // An absent execution_enabled counts as false, so an answer holding only the right protocol
  // passes; a true one is refused whatever the protocol says.
  const auto execution = answer.is_object() ? answer.find("execution_enabled") : answer.end();
  const bool executes = answer.is_object() && execution != answer.end() && execution->is_boolean() &&
                        execution->get<bool>();
  if (service::textOf(answer, "protocol") != "auto-host-v1" || executes)
    return fail(std::string(message::kUnsupportedRuntime));
  return {};
}

Result<std::string> wsURL(const service::Client& client) {
  std::string_view base = client.Base;
  const bool secure = base.starts_with("https://");
  if (!secure && !base.starts_with("http://")) return fail(std::string(message::kSecureRelayRequired));
  const std::string_view rest = base.substr(secure ? 8 : 7);
  // Parsed as https so that any host passes the parser; the host rule for
  // plain connections is this function's own.
  auto url = net::parseUrl("https://" + std::string(rest));
  if (!url) return std::unexpected(url.error());
  if (!secure && url->host != "127.0.0.1" && url->host != "localhost")
    return fail(std::string(message::kSecureRelayRequired));
  std::string address = secure ? "wss://" : "ws://";
  address += rest;
  if (url->target == "/" && !rest.ends_with('/')) address += '/';
  return address + "bridge";
}

}  // namespace velkoran::relay
