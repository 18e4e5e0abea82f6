// Test support: this device ('d' seed, "dev-self", network "network-1") with
// an owner's grant for the main device "main" stored as pairing adopts it.
#pragma once

#include <string>
#include <vector>

#include "security/core/protocol.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::identity {

inline std::string key64(char fill) {
  return protocol::Ed25519PrivateKey::fromSeed(std::string(32, fill)).value().bytes();
}
inline std::string publicOf(const std::string& key) {
  return protocol::encode(key.substr(32));
}

// A grant that lets this device start an agent turn on "main" for an hour.
inline protocol::Grant ownerGrant(std::int64_t now) {
  protocol::Grant g;
  g.version = 1;
  g.kind = "grant";
  g.network = "network-1";
  g.id = "grant-1";
  g.revision = 3;
  g.subject = "dev-self";
  g.subjectKey = publicOf(key64('d'));
  g.target = "main";
  g.actions = std::vector<std::string>{"chat.read", "agent.turn.start"};
  g.resources = std::vector<std::string>{"ai-workspace"};
  g.notBefore = now - 10;
  g.expires = now + 3600;
  return g;
}

// Gives the client this device's identity and the grant, signed by `signer`
// (the owner's key 'o' unless a test forges it).
inline void storeOwnerGrant(service::Client& client, const protocol::Grant& g,
                            const std::string& signer = key64('o')) {
  client.identity().seed = protocol::encode(std::string(32, 'd'));
  client.identity().network = "network-1";
  const auto signedGrant = protocol::sign(g, signer).value();
  client.identity().grants["network-1|main"] = {
      {"kind", "pair-response"},
      {"owner_key", publicOf(key64('o'))},
      {"grant", {{"body", signedGrant.body}, {"signature", signedGrant.signature}}}};
}

}  // namespace velkoran::identity
