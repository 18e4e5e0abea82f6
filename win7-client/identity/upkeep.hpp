// The device identity's upkeep that this folder gives the client: the
// remembered sign-in before every call, the owner grants after a trusted
// refresh. Each does nothing while there is nothing to keep up: no identity
// store for the sign-in, no remembered session for the grants.
#pragma once

#include "security/core/error.hpp"
#include "win7-client/service/account_store.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::identity {

class DeviceUpkeep final : public service::IdentityUpkeep {
 public:
  explicit DeviceUpkeep(service::Client& client) : client_(client) {}

  Status ensureRemembered() override;
  Status refreshGrants() override;

 private:
  service::Client& client_;  // the client that owns this upkeep
};

}  // namespace velkoran::identity
