// The Chat tab: sending a task, choosing the conversation for everyone,
// checking an unconfirmed submission, and the AI access choice.
#include "win7-client/service/preferences.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/tasks/submission.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/command_rules.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;
namespace msg = message;

void send() {
  Process& p = process();
  if (p.view.sending) return;  // the second of two quick clicks
  p.view.draft = text(control(C::kTaskInput));
  if (blankTask(p.view.draft)) return;
  const std::string conversation = conversationOf(p.view.current);
  p.view.sending = true;
  render();
  startEventTask<TaskSent>("", [&p, conversation, task = p.view.draft](TaskSent&) {
    return tasks::submit(*p.client, conversation, task);
  });
}

void openForEveryone() {
  Process& p = process();
  if (p.view.sending) return;
  const auto index = SendMessageW(control(C::kConversationPicker), CB_GETCURSEL, 0, 0);
  if (index < 0 || static_cast<std::size_t>(index) >= p.conversations.size()) return;
  const std::string id = service::textOf(p.conversations[static_cast<std::size_t>(index)], "id");
  const long long revision = p.view.current ? p.view.current->selectionRevision : 0;
  startEventTask<ConversationSelected>("", [&p, id, revision](ConversationSelected&) {
    return tasks::select(*p.client, id, revision);
  });
}

void checkSubmission() {
  Process& p = process();
  startEventTask<SubmissionChecked>("", [&p](SubmissionChecked& event) {
    if (const auto pending = p.client->pendingCopy()) event.digest = pending->digest;
    return tasks::checkPending(*p.client);
  });
}

void chooseAIAccess() {
  Process& p = process();
  const bool on = SendMessageW(control(C::kFullAI), BM_GETCHECK, 0, 0) == BST_CHECKED;
  p.client->setFullAI(on);
  const service::AIAccess record{p.client->session().deviceId, on};
  // The choice stays in force for this run even when it cannot be kept.
  if (!storage::saveRecord(p.accountRoot / storage::kAIAccess, record))
    setStatus(msg::kAIChoiceNotSaved);
}

}  // namespace

bool chatCommand(int id) {
  if (is(id, C::kSend))
    send();
  else if (is(id, C::kOpenForAll))
    openForEveryone();
  else if (is(id, C::kCheckSubmission))
    checkSubmission();
  else if (is(id, C::kFullAI))
    chooseAIAccess();
  else
    return false;
  return true;
}

void onEvent(const TaskSent& event) {
  Process& p = process();
  p.view.sending = false;
  if (event.err) {
    setStatus(event.err->text);
  } else {
    p.view.draft.clear();
    set(control(C::kTaskInput), "");
    setStatus(msg::kTaskAccepted);
  }
  render();
}

void onEvent(const ConversationSelected& event) {
  process().choosingConversation = false;
  setStatus(event.err ? event.err->text : std::string(msg::kConversationSelected));
}

void onEvent(const SubmissionChecked& event) {
  Process& p = process();
  if (!event.err && event.digest) {
    // The input still holding the unconfirmed text would invite sending it twice.
    if (holdsSubmission(conversationOf(p.view.current), text(control(C::kTaskInput)),
                        *event.digest)) {
      p.view.draft.clear();
      set(control(C::kTaskInput), "");
    }
  }
  render();
  setStatus(event.err ? event.err->text : std::string(msg::kSubmissionChecked));
}

}  // namespace velkoran::window
