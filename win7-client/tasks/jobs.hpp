// The service's job list: where a submitted task shows how it went.
#pragma once

#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/service/client.hpp"

namespace velkoran::tasks {

// GET api/jobs: a JSON list; anything else is the service's bad answer.
Result<json::Value> jobList(service::Client& client);

// The first job of the list for `commandId`, or null when there is none.
const json::Value* firstJob(const json::Value& jobs, std::string_view commandId);

}  // namespace velkoran::tasks
