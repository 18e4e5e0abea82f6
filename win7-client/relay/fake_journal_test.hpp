// Test support: the action journal's records as a disk would keep them
// across process deaths, with a fault point after any save.
#pragma once

#include <map>
#include <string>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"

namespace velkoran::relay {

// Thrown by a fault point: the process dies right there.
struct Killed {};

struct FakeJournal {
  std::map<std::string, json::Value> records;
  bool unreadable = false;
  int saves = 0;
  int failSave = 0;       // the save with this number fails (1 is the first)
  int killAfterSave = 0;  // the process dies right after this save landed

  Result<json::Value> load(const std::string& id) const {
    if (unreadable) return fail("record cannot be unsealed");
    const auto it = records.find(id);
    if (it == records.end()) return fail(ErrorKind::kNotFound, "no such file");
    return it->second;
  }
  Status save(const std::string& id, const json::Value& record) {
    if (++saves == failSave) return fail("disk full");
    records[id] = record;
    if (saves == killAfterSave) throw Killed{};
    return {};
  }
};

}  // namespace velkoran::relay
