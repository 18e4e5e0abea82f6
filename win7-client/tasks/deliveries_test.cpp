#include "win7-client/tasks/deliveries.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "win7-client/identity/signin.hpp"
#include "win7-client/service/fake_account_store_test.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::tasks {
namespace {
namespace msg = message;

// Builds a journal entry as it looks before reconciling. The "extra" key is there to prove that a
// save keeps keys the code does not know.
json::Value entry(const std::string& commandId, const std::string& outcome = "unknown_no_replay",
                  const std::string& user = "bob") {
  return {{"session_device", "dev-1"},
          {"username", user},
          {"pending",
           {{"command_id", commandId},
            {"conversation_id", std::string(32, 'c')},
            {"digest", "d"},
            {"state", "attempted"},
            {"full_access", true}}},
          {"outcome", outcome},
          {"extra", "kept"}};
}

// The journal directory as a table of entries, with one listing, load or save fault.
class FakeJournal : public DeliveryJournal {
 public:
  std::map<std::string, json::Value> entries;
  std::optional<Error> listFault;
  std::string unreadable;  // this entry cannot be loaded
  std::string unwritable;  // this entry cannot be saved
  std::vector<std::string> saved;

  Result<std::vector<std::string>> names() override {
    // Returned before any entry is listed, so the fault is the first thing the code under test
    // meets.
    if (listFault) return std::unexpected(*listFault);
    std::vector<std::string> out;
    // A std::map iterates in key order, which gives the name order that the interface promises.
    for (const auto& [name, _] : entries) out.push_back(name);
    return out;
  }
  Result<json::Value> load(const std::string& name) override {
    if (name == unreadable) return fail("DPAPI failed");
    return entries.at(name);
  }
  Status save(const std::string& name, const json::Value& value) override {
    if (name == unwritable) return fail("disk full");
    // Logged only after the fault check, so the list holds successful saves in the order they were
    // made.
    saved.push_back(name);
    entries[name] = value;
    return {};
  }
};

class DeliveriesTest : public ::testing::Test {
 protected:
  DeliveriesTest() : client_(service::scriptedClient(http_)) {
    client_->setSession({"tok", "dev-1", "bob"});
    store_ = &service::bindFakeStore(*client_);
  }
  static std::string text(const Status& s) { return s ? "ok" : s.error().text; }
  json::Value job(const std::string& id, const std::string& state) {
    return {{"command_id", id}, {"state", state}};
  }

  service::ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
  service::FakeStore* store_ = nullptr;  // the client's
  FakeJournal journal_;
};

TEST_F(DeliveriesTest, EndedJobsResolveTheirEntriesAndTheRestHoldUpdatesBack) {
  // Eight entries cover the ways an entry can stand: a to d have ended jobs, e is running, f has
  // the state "unknown", g is resolved already, and h has no job in the list.
  journal_.entries = {{"a.dpapi", entry("win7-a")},
                      {"b.dpapi", entry("win7-b")},
                      {"c.dpapi", entry("win7-c")},
                      {"d.dpapi", entry("win7-d")},
                      {"e.dpapi", entry("win7-e")},
                      {"f.dpapi", entry("win7-f")},
                      {"g.dpapi", entry("win7-g", "resolved_no_replay")},
                      {"h.dpapi", entry("win7-h")}};
  // The job win7-a is listed twice, and the first one counts: taking the later "running" would
  // leave the entry open.
  http_->answerJson(200, json::Value{job("win7-a", "completed"), job("win7-a", "running"),
                                     job("win7-b", "failed"), job("win7-c", "cancelled"),
                                     job("win7-d", "interrupted"), job("win7-e", "running"),
                                     job("win7-f", "unknown"), job("win7-g", "unknown")});
  EXPECT_EQ(text(reconcileSuspendedDeliveries(*client_, journal_)), msg::kUnconfirmedHeldBack);

  // The entry g is missing here because a resolved entry is not saved again, even though its job
  // is listed as "unknown".
  EXPECT_EQ(journal_.saved, (std::vector<std::string>{"a.dpapi", "b.dpapi", "c.dpapi", "d.dpapi"}));
  for (const auto& [name, state] : std::map<std::string, std::string>{{"a.dpapi", "completed"},
                                                                      {"b.dpapi", "failed"},
                                                                      {"c.dpapi", "cancelled"},
                                                                      {"d.dpapi", "interrupted"}}) {
    // The expected entry is built from the name: a.dpapi belongs to win7-a. Comparing whole
    // objects shows that only the outcome changed and the state was added.
    json::Value want = entry("win7-" + name.substr(0, 1), "resolved_no_replay");
    want["state"] = state;
    EXPECT_EQ(journal_.entries[name], want) << name << ": every other key kept";
  }
  // The open entries must be exactly as they were, without even a state noted in them.
  for (const char* open : {"e", "f", "h"})
    EXPECT_EQ(journal_.entries[std::string(open) + ".dpapi"], entry(std::string("win7-") + open));

  // Once every job has ended the journal is clear; nothing was ever deleted.
  http_->answerJson(200, json::Value{job("win7-e", "completed"), job("win7-f", "failed"),
                                     job("win7-h", "cancelled")});
  // The jobs of a to d are no longer listed, yet the result is ok, because their entries are
  // resolved and are skipped before the lookup.
  EXPECT_EQ(text(reconcileSuspendedDeliveries(*client_, journal_)), "ok");
  EXPECT_EQ(journal_.entries.size(), 8u);
}

TEST_F(DeliveriesTest, FailuresStopTheWalkWhereTheyHappen) {
  struct Case {
    const char* name;
    std::function<void(FakeJournal&, service::ScriptedExchange&)> setup;
    std::string want;
    std::vector<std::string> saved;
    std::size_t requests;
  };
  // Queued only by the cases that get as far as the job list. All three jobs have ended, so
  // nothing but the planted fault can stop the walk.
  const auto jobs = [this](service::ScriptedExchange& h) {
    h.answerJson(200, json::Value{job("win7-a", "completed"), job("win7-b", "completed"),
                                  job("win7-c", "completed")});
  };
  // The faults after the job list sit at b, the middle entry: a has been saved by then, and c must
  // stay untouched, which is why the saved column reads a.dpapi alone. The two listing faults come
  // before the request, hence 0 requests; a failed connection still counts as 1.
  const Case cases[] = {
      {"no journal directory",
       [](auto& j, auto&) {
         j.listFault = Error{ErrorKind::kNotFound, "absent"};
       },
       "ok",
       {},
       0},
      {"directory unreadable",
       [](auto& j, auto&) {
         j.listFault = Error{ErrorKind::kFailure, "denied"};
       },
       "denied",
       {},
       0},
      {"job list unavailable",
       [](auto&, auto& h) { h.failConnection(); },
       std::string(service::message::kNoSecureConnection),
       {},
       1},
      {"entry of another account",
       [&](auto& j, auto& h) {
         j.entries["b.dpapi"] = entry("win7-b", "unknown_no_replay", "alice");
         jobs(h);
       },
       std::string(msg::kJournalOfAnotherAccount),
       {"a.dpapi"},
       1},
      {"user name differing only in case",
       [&](auto& j, auto& h) {
         // User names are compared byte for byte, so "Bob" is not the signed-in "bob".
         j.entries["b.dpapi"] = entry("win7-b", "unknown_no_replay", "Bob");
         jobs(h);
       },
       std::string(msg::kJournalOfAnotherAccount),
       {"a.dpapi"},
       1},
      {"entry unreadable",
       [&](auto& j, auto& h) {
         j.unreadable = "b.dpapi";
         jobs(h);
       },
       "DPAPI failed",
       {"a.dpapi"},
       1},
      {"entry unwritable",
       [&](auto& j, auto& h) {
         j.unwritable = "b.dpapi";
         jobs(h);
       },
       "disk full",
       {"a.dpapi"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the faults and the save log of the previous case along with the entries.
    journal_ = FakeJournal{};
    journal_.entries = {
        {"a.dpapi", entry("win7-a")}, {"b.dpapi", entry("win7-b")}, {"c.dpapi", entry("win7-c")}};
    http_->requests.clear();
    c.setup(journal_, *http_);
    EXPECT_EQ(text(reconcileSuspendedDeliveries(*client_, journal_)), c.want);
    EXPECT_EQ(journal_.saved, c.saved);
    EXPECT_EQ(http_->requests.size(), c.requests);
  }
}

TEST_F(DeliveriesTest, SignOutArchivesThePendingSubmissionFirst) {
  const service::Pending pending{"win7-p", std::string(32, 'c'), "d", "attempted", true};
  struct Case {
    const char* name;
    bool archive;
    bool archiveFails;
    bool savePending;
    bool saveFails;
    std::string want;
    bool signedOut;
  };
  const Case cases[] = {
      {"archived and signed out", true, false, true, false, "ok", true},
      {"no journal to archive into", false, false, true, false,
       std::string(service::message::kCannotProtectJournal), false},
      {"journal entry not written", true, true, true, false, "disk full", false},
      {"pending store refuses null", true, false, true, true, "sealing failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->setSession({"tok", "dev-1", "bob"});
    client_->setPending(pending);
    http_->requests.clear();
    std::vector<std::pair<service::Session, service::Pending>> archived;
    std::vector<bool> nullSaved;
    store_->onArchivePending = nullptr;
    store_->onSavePending = nullptr;
    if (c.archive)
      store_->onArchivePending = [&](const service::Session& s,
                                     const service::Pending& p) -> Status {
        if (c.archiveFails) return fail("disk full");
        archived.emplace_back(s, p);
        return {};
      };
    if (c.savePending)
      store_->onSavePending = [&](const service::Pending* p) -> Status {
        if (c.saveFails) return fail("sealing failed");
        nullSaved.push_back(p == nullptr);
        return {};
      };
    if (c.signedOut) http_->answerJson(200, json::Value::object());

    EXPECT_EQ(text(suspendAndLogout(*client_)), c.want);
    EXPECT_EQ(client_->session().token.empty(), c.signedOut);
    EXPECT_EQ(http_->requests.size(), c.signedOut ? 1u : 0u) << "only the sign-out is sent";
    if (c.signedOut) {
      EXPECT_EQ(http_->requests[0].url, "https://svc.example/mirvesta/api/logout");
      ASSERT_EQ(archived.size(), 1u);
      EXPECT_EQ(archived[0].first, (service::Session{"tok", "dev-1", "bob"}));
      EXPECT_EQ(archived[0].second, pending);
      EXPECT_EQ(nullSaved, std::vector<bool>{true});
      EXPECT_FALSE(client_->pendingCopy());
    } else {
      EXPECT_EQ(client_->pendingCopy(), pending) << "kept while signed in";
    }
  }

  // Without a pending submission it is the plain sign-out.
  client_->setSession({"tok", "dev-1", "bob"});
  client_->setPending(std::nullopt);
  store_->onArchivePending = nullptr;
  http_->requests.clear();
  http_->answerJson(200, json::Value::object());
  EXPECT_EQ(text(suspendAndLogout(*client_)), "ok");
  EXPECT_EQ(http_->requests.size(), 1u);
}

}  // namespace
}  // namespace velkoran::tasks
