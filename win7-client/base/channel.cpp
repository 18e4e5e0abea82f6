/*
 * One mutex guards the closed flag and the hook list, and hooks run while it is held, so a hook
 * must not call back into the same signal.
 */
#include "win7-client/base/channel.hpp"

namespace velkoran::base {

void StopSignal::close() {
  // Hooks run under the lock so that removeHook waits for a running hook.
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
  for (auto& [id, hook] : hooks_) hook();
  hooks_.clear();
}

bool StopSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool StopSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

int StopSignal::onClose(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  const int id = ++nextHook_;
  // Tested under the lock close() takes, so a hook runs either here or there, not twice.
  if (closed_)
    hook();
  else
    hooks_.emplace_back(id, std::move(hook));
  return id;
}

void StopSignal::removeHook(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(hooks_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace velkoran::base
