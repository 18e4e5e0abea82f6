/*
 * Keeps suspended deliveries as one private file per entry name, and scans a profile for work
 * whose outcome is still open. uncertainStore answers for a single store; anyAccountUncertainty
 * applies it to the profile directory and to the directories under its accounts folder. Both rest
 * on listDir, which reports an absent directory with its own error kind, so that callers can tell
 * "nothing stored yet" from "could not be read".
 */
#include "win7-client/tasks/deliveries_windows.hpp"

#include <algorithm>
#include <system_error>

#include "win7-client/base/text.hpp"
#include "win7-client/storage/action_journal.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::tasks {
namespace {

namespace fs = std::filesystem;

// The entries of `dir`, or the listing's error (kNotFound when `dir` is absent).
Result<std::vector<fs::directory_entry>> listDir(const fs::path& dir) {
  std::error_code ec;
  // Callers read kNotFound as an empty store and most other listing errors as doubt, so absence is
  // settled before the iterator can fail on it with a general error.
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found)
    return fail(ErrorKind::kNotFound, "absent");
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    out.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // shows up here. Without this check a partial listing would pass for a complete one.
  if (ec) return fail(ec.message());
  return out;
}

class StoreJournal final : public tasks::DeliveryJournal {
 public:
  explicit StoreJournal(fs::path dir) : dir_(std::move(dir)) {}

  Result<std::vector<std::string>> names() override {
    auto entries = listDir(dir_);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(base::fromPath(e.path().filename()));
    // Directory iteration order is unspecified; sorting makes the order repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<json::Value> load(const std::string& name) override {
    return storage::loadPrivate(dir_ / base::toPath(name));
  }
  Status save(const std::string& name, const json::Value& entry) override {
    return storage::savePrivate(dir_ / base::toPath(name), entry);
  }

 private:
  const fs::path dir_;
};

bool uncertainStore(const fs::path& store) {
  auto pending = storage::loadPrivate(store / storage::kPending);
  // A stored null means the same as no file, because clearing a submission saves null instead of
  // deleting the record.
  if (!pending) {
    if (pending.error().kind != ErrorKind::kNotFound) return true;
  } else if (!pending->is_null()) {
    return true;
  }

  auto deliveries = listDir(store / storage::kSuspendedDeliveryDir);
  if (!deliveries && deliveries.error().kind != ErrorKind::kNotFound) return true;

  // An unreadable action journal directory counts as an empty one; its
  // device directories and records do not.
  if (auto devices = listDir(store / storage::kActionJournalDir)) {
    for (const auto& device : *devices) {
      if (storage::uncertainAction(store, base::fromPath(device.path().filename()))) return true;
    }
  }

  if (deliveries) {
    for (const auto& entry : *deliveries) {
      auto record = storage::loadPrivate(entry.path());
      if (!record || service::textOf(*record, "outcome") != tasks::kOutcomeResolved) return true;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<tasks::DeliveryJournal> storeDeliveryJournal(const fs::path& store) {
  return std::make_unique<StoreJournal>(store / storage::kSuspendedDeliveryDir);
}

bool anyAccountUncertainty(const fs::path& profileDir) {
  std::vector<fs::path> stores{profileDir};
  auto accounts = listDir(profileDir / storage::kAccountsDir);
  if (!accounts && accounts.error().kind != ErrorKind::kNotFound) return true;
  if (accounts) {
    for (const auto& entry : *accounts) {
      std::error_code ec;
      // A stray file, or an entry whose type cannot be read, settles the answer as uncertain at
      // once.
      if (!entry.is_directory(ec) || ec) return true;
      stores.push_back(entry.path());
    }
  }
  return std::any_of(stores.begin(), stores.end(), uncertainStore);
}

}  // namespace velkoran::tasks
