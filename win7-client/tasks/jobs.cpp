/*
 * Fetches the service's job list, insisting on a JSON array, and finds a command's job in it.
 */
#include "win7-client/tasks/jobs.hpp"

namespace velkoran::tasks {

Result<json::Value> jobList(service::Client& client) {
  json::Value jobs;
  if (auto got = client.call("api/jobs", std::nullopt, service::readInto(jobs)); !got)
    return std::unexpected(got.error());
  if (!jobs.is_array()) return fail(std::string(service::message::kBadResponse));
  return jobs;
}

// The result points into `jobs`, so the list must outlive it unchanged.
const json::Value* firstJob(const json::Value& jobs, std::string_view commandId) {
  for (const auto& job : jobs)
    if (service::textOf(job, "command_id") == commandId) return &job;
  return nullptr;
}

}  // namespace velkoran::tasks
