// The suspended delivery journal: a submission still unconfirmed at sign-out
// is moved into a journal entry of the account's store instead of being
// forgotten or resent, and stays there, never sent again, until the job list
// shows how it ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::tasks {

namespace message {
inline constexpr std::string_view kJournalOfAnotherAccount = "Журнал принадлежит другому аккаунту";
inline constexpr std::string_view kUnconfirmedHeldBack =
    "Есть неподтверждённые отправки. Журнал сохранён; повтор не выполнялся. Обновление пока "
    "удерживается.";
}  // namespace message

inline constexpr std::string_view kOutcomeResolved = "resolved_no_replay";

// The "suspended-delivery" directory of the active store.
class DeliveryJournal {
 public:
  virtual ~DeliveryJournal() = default;
  // Entry names in name order; ErrorKind::kNotFound when the directory does not exist.
  virtual Result<std::vector<std::string>> names() = 0;
  virtual Result<json::Value> load(const std::string& name) = 0;
  // Replaces the entry atomically.
  virtual Status save(const std::string& name, const json::Value& entry) = 0;
};

// The sign-out the window uses: a pending submission is archived as a journal
// entry first, and only then is the session ended.
Status suspendAndLogout(service::Client& client);

// Marks the entries whose job has ended as resolved. Nothing is ever deleted
// or resent; entries still unresolved make it fail with kUnconfirmedHeldBack.
Status reconcileSuspendedDeliveries(service::Client& client, DeliveryJournal& journal);

}  // namespace velkoran::tasks
