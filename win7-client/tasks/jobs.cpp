#include "win7-client/tasks/jobs.hpp"

namespace velkoran::tasks {

Result<json::Value> jobList(core::Client& client) {
  json::Value jobs;
  if (auto got = client.Call("api/jobs", std::nullopt, core::readInto(jobs)); !got)
    return std::unexpected(got.error());
  if (!jobs.is_array()) return fail(std::string(core::message::kBadResponse));
  return jobs;
}

const json::Value* firstJob(const json::Value& jobs, std::string_view commandId) {
  for (const auto& job : jobs)
    if (core::textOf(job, "command_id") == commandId) return &job;
  return nullptr;
}

}  // namespace velkoran::tasks
