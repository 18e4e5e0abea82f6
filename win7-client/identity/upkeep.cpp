#include "win7-client/identity/upkeep.hpp"

#include "win7-client/identity/pairing.hpp"
#include "win7-client/identity/remembered_signin.hpp"

namespace velkoran::identity {

Status DeviceUpkeep::ensureRemembered() {
  return identity::ensureRemembered(client_);
}

Status DeviceUpkeep::refreshGrants() {
  return identity::refreshGrants(client_);
}

}  // namespace velkoran::identity
