/*
 * Small checks and one text for the window's commands, worked out from their arguments without
 * touching any control.
 */
#include "win7-client/window/commands.hpp"

#include "win7-client/base/text.hpp"
#include "win7-client/tasks/submission.hpp"

namespace velkoran::view {

// Both sizes count bytes; a login of 3 and a password of 10 just pass.
bool credentialsTooShort(std::string_view login, std::string_view password) {
  return login.size() < 3 || password.size() < 10;
}

bool blankTask(std::string_view text) {
  return text::trimSpace(text).empty();
}

std::string signInDeviceName(std::string_view hostName) {
  return "Win7 · " + std::string(hostName);
}

bool holdsSubmission(std::string_view conversationId, std::string_view input,
                     std::string_view digest) {
  return tasks::taskDigest(conversationId, input) == digest;
}

}  // namespace velkoran::view
