// What a relay node does on this PC besides talking to the service: the
// status report's facts, the action journal and the actions themselves. The
// program's host is wired in app/ (node_host_windows.cpp); tests use a fake
// (fake_host_test.hpp).
#pragma once

#include <mutex>
#include <string>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"

namespace velkoran::relay {

class Host {
 public:
  // What a command needs besides the service: the journal (reading and
  // writing records) and one kind of action each.
  enum class Operation { kJournal, kYouTube, kDesktop, kFiles };

  virtual ~Host() = default;

  // Whether this build has the operation. A command that needs one it lacks
  // is refused by name before anything runs.
  virtual bool offers(Operation operation) const = 0;

  // The status report's facts.
  virtual json::Value status() = 0;
  // Persists a status report before it is answered.
  virtual Status saveResult(const std::string& commandId, const json::Value& report) = 0;
  // The action journal of the current device.
  virtual Result<json::Value> loadAction(const std::string& actionId) = 0;
  virtual Status saveAction(const std::string& actionId, const json::Value& record) = 0;
  virtual Status openYouTube(const std::string& address) = 0;
  // A desktop action other than a file action.
  virtual Status executeDesktop(const std::string& action, const std::string& value) = 0;
  virtual Result<json::Value> executeFile(const std::string& action, const std::string& arguments,
                                          const std::string& actionId) = 0;
  // Refuses, before it is journaled, a file action that the local limits
  // forbid whatever happens on disk (a change below a read-only folder).
  virtual Status admitFile(const std::string& action, const std::string& arguments) = 0;
  // Reads the account's authority (trust, coordinator, grants) again before
  // an action first runs.
  virtual Status refreshAuthority() = 0;
  // The process-wide action lock, held for the whole of every action.
  virtual std::mutex& actionGuard() = 0;
};

}  // namespace velkoran::relay
