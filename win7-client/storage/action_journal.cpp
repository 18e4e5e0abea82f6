/*
 * Keeps an action from running twice by writing its record before the effect and again after it. A
 * caller asks recall first and goes on to perform only when no record comes back.
 */
#include "win7-client/storage/action_journal.hpp"

namespace velkoran::storage {

Result<std::optional<json::Value>> ActionJournal::recall(const std::string& actionId,
                                                          const std::string& digest) const {
  auto stored = load_(actionId);
  if (!stored) {
    // Only a record known to be missing allows a first run; any other load failure is refused.
    if (stored.error().kind == ErrorKind::kNotFound) return std::nullopt;
    return fail(std::string(codes_.unreadable));
  }
  const auto storedDigest = stored->find("request_sha256");
  if (storedDigest == stored->end() || !storedDigest->is_string() || *storedDigest != digest)
    return fail(std::string(message::kActionIdPayloadChanged));
  return std::optional<json::Value>(std::move(*stored));
}

Result<json::Value> ActionJournal::perform(const std::string& actionId, json::Value record,
                                           const Effect& effect) const {
  record["state"] = "attempted";
  // Without this record on disk a crash during the effect would leave no trace, so the effect does
  // not run.
  if (!save_(actionId, record)) return fail(std::string(codes_.unavailable));
  auto outcome = effect(std::move(record));
  if (!outcome) return outcome;
  // The effect has already happened, and the "attempted" record left on disk blocks a repeat.
  if (!save_(actionId, *outcome)) return fail(std::string(codes_.outcomeUnknown));
  return outcome;
}

}  // namespace velkoran::storage
