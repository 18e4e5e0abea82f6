// The device identity record: the key seed, the bound network, the
// remembered session, a sign-in or pairing in progress and adopted grants.
#pragma once

#include <map>
#include <string>

#include "security/core/record.hpp"

namespace velkoran::service {

struct IdentityState {
  std::string seed;         // standard base64 of the 32-byte Ed25519 seed
  std::string network;      // the account's network this profile is bound to
  json::Value session;      // the remembered session table, null when none
  json::Value pending;      // the sign-in in progress, null when none
  json::Value pairing;      // an owner pairing in progress, null when none
  std::map<std::string, json::Value> grants;  // "network|target" -> stored grant

  static constexpr auto fields() {
    return json::fields(json::field("seed", &IdentityState::seed),
                        json::field("network", &IdentityState::network, json::kOmitEmpty),
                        json::field("session", &IdentityState::session, json::kOmitEmpty),
                        json::field("pending", &IdentityState::pending, json::kOmitEmpty),
                        json::field("pairing", &IdentityState::pairing, json::kOmitEmpty),
                        json::field("grants", &IdentityState::grants, json::kOmitEmpty));
  }
};

}  // namespace velkoran::service
