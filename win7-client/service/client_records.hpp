// Records of the service client.
#pragma once

#include <string>

#include "security/core/record.hpp"

namespace velkoran::service {

// The device session; an empty token means signed out.
struct Session {
  std::string token;
  std::string deviceId;
  std::string username;

  bool operator==(const Session&) const = default;
  static constexpr auto fields() {
    return json::fields(json::field("token", &Session::token),
                        json::field("device_id", &Session::deviceId),
                        json::field("username", &Session::username));
  }
};

// A submission whose outcome the service has not confirmed; it is never sent again.
struct Pending {
  std::string id;
  std::string conversation;
  std::string digest;
  std::string state;
  bool fullAccess = false;

  bool operator==(const Pending&) const = default;
  static constexpr auto fields() {
    return json::fields(json::field("command_id", &Pending::id),
                        json::field("conversation_id", &Pending::conversation),
                        json::field("digest", &Pending::digest),
                        json::field("state", &Pending::state),
                        json::field("full_access", &Pending::fullAccess));
  }
};

// One suspended submission of a signed-out session, kept until the job list
// shows how it ended.
struct SuspendedDelivery {
  std::string sessionDevice;
  std::string username;
  Pending pending;
  std::string outcome;
  std::string state;

  static constexpr auto fields() {
    return json::fields(json::field("session_device", &SuspendedDelivery::sessionDevice),
                        json::field("username", &SuspendedDelivery::username),
                        json::field("pending", &SuspendedDelivery::pending),
                        json::field("outcome", &SuspendedDelivery::outcome),
                        json::field("state", &SuspendedDelivery::state, json::kOmitEmpty));
  }
};

inline constexpr std::string_view kOutcomeUnknownNoReplay = "unknown_no_replay";

}  // namespace velkoran::service
