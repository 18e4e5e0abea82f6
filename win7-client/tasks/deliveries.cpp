#include "win7-client/tasks/deliveries.hpp"

#include <array>
#include <mutex>

#include "win7-client/identity/signin.hpp"
#include "win7-client/tasks/jobs.hpp"

namespace velkoran::tasks {
namespace {

constexpr std::array<std::string_view, 4> kEndStates = {"failed", "cancelled", "completed",
                                                        "interrupted"};

bool ended(std::string_view state) {
  for (auto s : kEndStates)
    if (s == state) return true;
  return false;
}

}  // namespace

Status suspendAndLogout(service::Client& client) {
  {
    std::lock_guard action(client.actionMu);
    if (const auto pending = client.pendingCopy()) {
      if (auto ok = client.store().archivePending(client.session(), *pending); !ok) return ok;
      if (auto ok = client.store().savePending(nullptr); !ok) return ok;
      client.setPending(std::nullopt);
    }
  }
  return identity::logout(client);
}

Status reconcileSuspendedDeliveries(service::Client& client, DeliveryJournal& journal) {
  std::lock_guard action(client.actionMu);
  auto names = journal.names();
  if (!names) {
    // No directory means nothing was ever suspended, so this succeeds without asking for the job
    // list.
    if (names.error().kind == ErrorKind::kNotFound) return {};
    return std::unexpected(names.error());
  }
  auto jobs = jobList(client);
  if (!jobs) return std::unexpected(jobs.error());

  const std::string user = client.session().username;
  int unresolved = 0;
  for (const auto& name : *names) {
    auto entry = journal.load(name);
    if (!entry) return std::unexpected(entry.error());
    // Checked before the outcome, so even a resolved entry of another account stops the walk.
    if (!entry->is_object() || service::textOf(*entry, "username") != user)
      return fail(std::string(message::kJournalOfAnotherAccount));
    if (service::textOf(*entry, "outcome") == kOutcomeResolved) continue;

    const auto pending = entry->find("pending");
    const std::string commandId =
        pending == entry->end() ? std::string() : service::textOf(*pending, "command_id");
    const json::Value* job = firstJob(*jobs, commandId);
    const std::string state = job ? service::textOf(*job, "state") : std::string();
    // A job missing from the list counts as open, and so does a state outside kEndStates, such as
    // "unknown". The walk goes on, so later entries can still be resolved in this run.
    if (!job || !ended(state)) {
      ++unresolved;
      continue;
    }
    (*entry)["outcome"] = kOutcomeResolved;
    (*entry)["state"] = state;
    // A failure ends the walk, but entries saved before it stay resolved and are skipped next
    // time.
    if (auto saved = journal.save(name, *entry); !saved) return saved;
  }
  if (unresolved > 0) return fail(std::string(message::kUnconfirmedHeldBack));
  return {};
}

}  // namespace velkoran::tasks
