// The window's tests write account views as the service sends them; the
// window sees them as the refresh reads them.
#pragma once

#include <optional>

#include "win7-client/identity/account_view.hpp"

namespace velkoran::window {

inline std::optional<identity::AccountView> viewFrom(const std::optional<json::Value>& answer) {
  if (!answer) return std::nullopt;
  return identity::readAccountView(*answer);
}

}  // namespace velkoran::window
