/*
 * Turns a session into JSON and back under the same three keys. Reading starts from an empty
 * session and fills in the keys that are present, stopping at the first value of a wrong type.
 */
#include "win7-client/core.hpp"

namespace velkoran::core {
namespace {

Status readText(const nlohmann::json& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  // A missing or null key is no error and leaves the field as it was, here empty.
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("record field \"") + key + "\" is not a text");
  field = it->get<std::string>();
  return {};
}

}  // namespace

Result<Session> sessionFromJson(const nlohmann::json& value) {
  Session session;
  if (value.is_null()) return session;
  if (!value.is_object()) return fail("session record is not an object");
  for (auto [key, field] : {std::pair{"token", &session.token},
                            std::pair{"device_id", &session.deviceId},
                            std::pair{"username", &session.username}}) {
    if (auto ok = readText(value, key, *field); !ok) return std::unexpected(ok.error());
  }
  return session;
}

nlohmann::json sessionToJson(const Session& session) {
  return {{"token", session.token}, {"device_id", session.deviceId},
          {"username", session.username}};
}

}  // namespace velkoran::core
