// Service client records shared by the start-up and the service calls.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "security/core/error.hpp"

namespace velkoran::core {

// The device session; an empty token means signed out.
struct Session {
  std::string token;
  std::string deviceId;
  std::string username;

  bool operator==(const Session&) const = default;
};

// Reads a stored session the way every sealed record is read: unknown keys are
// ignored, a key with a value of the wrong type fails the whole record.
Result<Session> sessionFromJson(const nlohmann::json& value);
nlohmann::json sessionToJson(const Session& session);

}  // namespace velkoran::core
