#include "win7-client/relay/frames.hpp"

#include "win7-client/identity/pairing.hpp"

namespace velkoran::relay {
namespace {

// Frames come from the service, not from the owner: a bound on nesting keeps
// decoding finite, and the connection already bounds their size.
constexpr json::Limits kFrameLimits{0, 64, -1, false};

}  // namespace

Result<json::Value> readFrame(net::WebSocket& socket, net::Deadline deadline) {
  auto text = socket.read(deadline);
  if (!text) return std::unexpected(text.error());
  auto value = json::parseValue(*text, kFrameLimits);
  // Malformed text and valid JSON of another kind, such as an array, end in the same error, while
  // a socket failure above keeps its own.
  if (!value || !value->is_object()) return fail("relay frame is not a JSON object");
  return std::move(*value);
}

std::string frameType(const json::Value& frame) { return service::textOf(frame, "type"); }

std::string jobIdOf(const json::Value& frame) { return service::textOf(frame, "job_id"); }

bool textIs(const json::Value& frame, std::string_view key, std::string_view want) {
  const auto it = frame.find(key);
  return it != frame.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool isTrue(const json::Value& frame, std::string_view key) {
  const auto it = frame.find(key);
  return it != frame.end() && it->is_boolean() && it->get<bool>();
}

// Falling back to an empty object lets the caller look up "kind" and "action" without checks: a
// command with no usable text simply matches no action.
json::Value commandText(const json::Value& frame) {
  auto value = json::parseValue(service::textOf(frame, "text"));
  if (!value || !value->is_object()) return json::Value::object();
  return std::move(*value);
}

json::Value jobState(const std::string& jobId, std::string_view state, std::string_view detail) {
  return {{"type", "job_state"}, {"job_id", jobId}, {"state", state}, {"detail", detail}};
}

json::Value snapshotFrame(const Node& node) {
  json::Value grants = json::Value::object();
  for (const auto& [category, allowed] : node.Client.desktopGrants()) grants[category] = allowed;
  const json::Value project = {
      {"id", kProjectId},
      {"name", "Windows7 · управление"},
      {"youtube_open", node.Client.allowYouTube()},
      {"desktop_signed", true},
      {"desktop_permissions", std::move(grants)},
      {"file_dispatch", node.host.offers(Host::Operation::kFiles)},
      {"pairing_ready", identity::pairReady(node.Client)},
  };
  const json::Value greeting = {
      {"role", "assistant"},
      {"text",
       "Нативный клиент Windows7 подключён. Локального AI нет. Разрешаемые действия: "
       "диагностика и YouTube по локальным разрешениям."},
  };
  return {
      {"type", "snapshot"},
      {"app_version", kAppVersion},
      {"codex_connected", false},
      {"busy", false},
      {"selected_id", kProjectId},
      {"thread_title", "Windows7 · состояние устройства"},
      {"projects", json::Value::array({project})},
      {"messages", json::Value::array({greeting})},
      {"phase", "Win7 подключён; используется общий AI сети"},
      {"full_access", false},
      {"project_selection", false},
      {"file_transfer", false},
      {"dictation", false},
  };
}

Status FrameWriter::send(const json::Value& frame) {
  // Encoding happens before the lock, so a frame that cannot be encoded writes nothing, and a
  // large one does not hold up the other writer while it is being built.
  auto text = json::canonical(frame);
  if (!text) return std::unexpected(text.error());
  *text += '\n';
  // Held until the write returns, which keeps the bytes of two frames from mixing.
  std::lock_guard lock(mu_);
  // The limit counts from this frame's turn, not from the wait for it.
  return socket_.write(*text, std::chrono::steady_clock::now() + limit_);
}

}  // namespace velkoran::relay
