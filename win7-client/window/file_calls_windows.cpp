#include "win7-client/window/file_calls_windows.hpp"

#include <mutex>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/files/runner_windows.hpp"
#include "win7-client/files/store_windows.hpp"
#include "win7-client/relay/desktop.hpp"
#include "win7-client/relay/frames.hpp"
#include "win7-client/service/client.hpp"
#include "win7-client/storage/action_journal.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;

// Named as a peer's file commands name them: a local command is journaled
// under the same rules.
constexpr storage::JournalCodes kLocalFileJournal{relay::message::kDesktopJournalUnreadable,
                                                  relay::message::kDesktopJournalUnavailable,
                                                  relay::message::kDesktopOutcomeUnknown};

// The command under actionGuard, journaled as a peer's action is, so a
// local and a remote file command never overlap and an interrupted one is
// known to be uncertain.
Status runLocally(Process& p, const std::string& device, const FileCall& call,
                  const std::string& arguments, json::Value& result) {
  std::lock_guard guard(p.actionGuard);
  const std::filesystem::path store = activeStore(p);
  // Refused before anything is journaled, so nothing of it looks uncertain.
  if (auto allowed =
          files::writable(*files::currentFileStore(*p.client, store), call.action, call.args);
      !allowed)
    return std::unexpected(allowed.error());
  const std::string commandId = std::string(kLocalCommandPrefix) + storage::randomID();
  const storage::LoadActionRecord load = [&](const std::string& id) {
    return storage::loadAction(store, device, id);
  };
  const storage::SaveActionRecord save = [&](const std::string& id, const json::Value& record) {
    return storage::saveAction(store, device, id, record);
  };
  Result<json::Value> outcome = json::Value();
  // The command's own failure is an outcome like any other: recorded, then
  // reported.
  const auto recorded = storage::ActionJournal(load, save, kLocalFileJournal)
                            .perform(commandId,
                                     {{"local_origin", true},
                                      {"action", call.action},
                                      {"request_sha256", protocol::hash(arguments)}},
                                     [&](json::Value record) -> Result<json::Value> {
                                       outcome =
                                           files::executeFile(*p.client, store, call.action,
                                                              call.args, arguments, commandId);
                                       record["state"] = outcome ? "completed" : "failed";
                                       return record;
                                     });
  if (!recorded) return std::unexpected(recorded.error());
  if (!outcome) return std::unexpected(outcome.error());
  result = std::move(*outcome);
  return {};
}

void showListing(const FileResult& result) {
  Process& p = process();
  const auto lines = p.files.acceptListing(result.resource, result.path, result.result);
  const HWND list = control(C::kItems);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  for (const std::string& line : lines)
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(base::w(line).c_str()));
  setStatus(message::kFolderOpened);
}

// The last summary of a root's trash, as the label shows it, and the root
// whose summary runs or has come (window thread only).
struct KnownTrash {
  std::string resource;
  std::int64_t entries = 0;
  std::string asked;
};
KnownTrash& knownTrash() {
  static KnownTrash known;
  return known;
}

}  // namespace

void localFileCall(FileCall call) {
  Process& p = process();
  if (p.files.busy) return;
  auto arguments = json::canonical(call.args);
  if (!arguments) {
    p.files.listingFailed();
    base::box(arguments.error().text);
    return;
  }
  const std::string device = p.client->session().deviceId;
  p.files.busy = true;
  render();
  setStatus(message::kFileCommandRunning);
  const HWND window = p.mainWindow;
  startTask([&p, window, device, call = std::move(call), arguments = std::move(*arguments)] {
    json::Value result;
    std::optional<Error> err;
    if (auto done = guarded([&] { return runLocally(p, device, call, arguments, result); }); !done)
      err = done.error();
    sendEvent(window, UiEvent{device, FileResult{call.action, std::move(result), call.args.Resource,
                                                 call.args.Path, std::move(err)}});
  });
}

void acceptLocalFileResult(const FileResult& result) {
  Process& p = process();
  p.files.busy = false;
  render();
  const bool listing = result.action == "file.list";
  if (result.err) {
    if (listing) p.files.listingFailed();
    base::box(fileErrorText(result.err->text));
    return;
  }
  if (listing) {
    showListing(result);
    // Only when no summary of this root runs or has come: one refused before
    // the folder could be read (the file self-check still running) is taken
    // again once it can, and a root just chosen is not summed up twice.
    if (knownTrash().asked != result.resource) sumSelectedTrash(false);
    return;
  }
  if (result.action == files::kEmptyTrash && result.result.value("kept", 0) > 0)
    base::box(message::kEmptiedPartly);
  showSelectedRoot();
  localFileRefresh();
}

// Releases the browser when no result is taken: busy and the pending page step go together,
// without a message or a new listing.
void endDroppedFileCommand() {
  Process& p = process();
  p.files.busy = false;
  p.files.listingFailed();
  render();
}

std::optional<files::FileRoot> selectedRoot() {
  Process& p = process();
  const auto index = SendMessageW(control(C::kRootSelector), CB_GETCURSEL, 0, 0);
  const auto store = files::currentFileStore(*p.client, activeStore(p));
  if (index < 0 || static_cast<std::size_t>(index) >= store->Roots.size()) return std::nullopt;
  return store->Roots[static_cast<std::size_t>(index)];
}

std::string selectedFileRoot() {
  const auto root = selectedRoot();
  return root ? root->ID : std::string();
}

std::int64_t knownTrashEntries() {
  const KnownTrash& known = knownTrash();
  return known.resource == selectedFileRoot() ? known.entries : 0;
}

void acceptTrashSummary(const TrashSummed& summed) {
  // A refused summary is asked for again with the folder's next listing.
  if (summed.err && knownTrash().asked == summed.resource) knownTrash().asked.clear();
  const auto root = selectedRoot();
  // Summed up for a root no longer selected: its own summary follows.
  if (!root || root->ID != summed.resource) return;
  if (summed.err) {
    set(control(C::kTrashLabel), "");
    if (summed.toEmpty) base::box(fileErrorText(summed.err->text));
    return;
  }
  knownTrash().resource = summed.resource;
  knownTrash().entries = summed.entries;
  set(control(C::kTrashLabel), trashLine(summed.entries, summed.size));
  if (!summed.toEmpty) return;
  if (summed.entries == 0) {
    base::box(message::kTrashEmpty);
    return;
  }
  const auto question = emptyTrashQuestion(root->Name, summed.entries, summed.size);
  if (MessageBoxW(process().mainWindow, base::w(question).c_str(),
                  base::w(message::kFilesCaption).c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  files::FileArgs args;
  args.Resource = root->ID;
  localFileCall({std::string(files::kEmptyTrash), std::move(args)});
}

void sumSelectedTrash(bool toEmpty) {
  Process& p = process();
  files::FileArgs args;
  args.Resource = selectedFileRoot();
  if (args.Resource.empty()) return;
  knownTrash().asked = args.Resource;
  startEventTask<TrashSummed>(
      p.client->session().deviceId, [&p, args, toEmpty](TrashSummed& event) -> Status {
        event.resource = args.Resource;
        event.toEmpty = toEmpty;
        const auto arguments = json::canonical(args);
        if (!arguments) return std::unexpected(arguments.error());
        const std::string commandId = std::string(kLocalCommandPrefix) + storage::randomID();
        std::lock_guard guard(p.actionGuard);
        const auto summed = files::executeFile(*p.client, activeStore(p), files::kTrashSummary,
                                               args, *arguments, commandId);
        if (!summed) return std::unexpected(summed.error());
        event.entries = summed->value("entries", std::int64_t{0});
        event.size = summed->value("size", std::int64_t{0});
        return {};
      });
}

void showSelectedRoot() {
  const auto root = selectedRoot();
  setChecked(C::kReadOnlyRoot, root && root->ReadOnly);
  set(control(C::kTrashLabel), "");
  if (root) sumSelectedTrash(false);
}

// Does nothing while a command runs, since firstPage then gives no call.
void localFileRefresh() {
  Process& p = process();
  if (auto call = p.files.firstPage(selectedFileRoot(), text(control(C::kPathBox))))
    localFileCall(std::move(*call));
}

void openListedFolder(const json::Value* item) {
  if (!item || !relay::isTrue(*item, "directory")) return;
  set(control(C::kPathBox), service::textOf(*item, "path"));
  // Reads the path back from the path box, so the box must be set first.
  localFileRefresh();
}

// Clears rows and items together so no index outlives its row. The paging position is left as it
// is, and pointers from item() become invalid.
void emptyFileList() {
  SendMessageW(control(C::kItems), LB_RESETCONTENT, 0, 0);
  process().files.items.clear();
}

}  // namespace velkoran::window
