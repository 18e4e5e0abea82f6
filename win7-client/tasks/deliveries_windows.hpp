// The delivery journals on disk, and the question the update flow asks of
// every account store of the profile.
#pragma once

#include <filesystem>
#include <memory>

#include "win7-client/tasks/deliveries.hpp"

namespace velkoran::tasks {

// The "suspended-delivery" directory of `store`, entries as sealed records.
std::unique_ptr<tasks::DeliveryJournal> storeDeliveryJournal(const std::filesystem::path& store);

// True when any account store of the profile (the profile directory itself and
// every store under "accounts") holds work of uncertain outcome: a pending
// submission, an unresolved journal entry or an action left "attempted".
// Never fails: whatever cannot be read counts as uncertainty.
bool anyAccountUncertainty(const std::filesystem::path& profileDir);

}  // namespace velkoran::tasks
