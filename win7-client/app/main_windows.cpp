// Process entry: picks the role and runs the interactive client's start-up.
#include <windows.h>

#include <shellapi.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.hpp"
#include "win7-client/app/launcher_role_windows.hpp"
#include "win7-client/app/node_host_windows.hpp"
#include "win7-client/app/startup.hpp"
#include "win7-client/app/worker.hpp"
#include "win7-client/base/handles_windows.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/files/selfcheck_windows.hpp"
#include "win7-client/identity/upkeep.hpp"
#include "win7-client/net/transport_windows.hpp"
#include "win7-client/net/websocket_windows.hpp"
#include "win7-client/relay/node.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/service/client_windows.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/update/floor.hpp"
#include "win7-client/update/job.hpp"
#include "win7-client/update/roles_windows.hpp"
#include "win7-client/window/command_rules.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/layout.hpp"
#include "win7-client/window/main_window_windows.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"
#include "win7-client/window/saved_choices_windows.hpp"
#include "win7-client/window/theme_windows.hpp"

namespace velkoran::app {
namespace {

namespace msg = message;

std::vector<std::string> commandLineArguments() {
  std::vector<std::string> args;
  int count = 0;
  base::UniqueLocalMemory owned;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  owned.reset(argv);
  for (int i = 1; argv && i < count; ++i)
    args.push_back(base::utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  return args;
}

std::string executableFileName() {
  return base::fromPath(base::executablePath().filename());
}

// The active store's identity, session and pending records, into the client.
// Returns false after showing the message when start-up must stop.
bool loadAccount(window::Process& p) {
  service::Client& client = *p.client;
  service::IdentityState identity;
  const auto loaded = storage::loadRecord(p.accountRoot / storage::kIdentity, identity);
  if (loaded) {
    std::lock_guard lock(client.identityMu);
    client.identity() = std::move(identity);
  } else if (loaded.error().kind != ErrorKind::kNotFound) {
    base::box(msg::kIdentityUnreadable);  // the file stays exactly as it is
    return false;
  }

  // A session that cannot be read leaves the client signed out.
  service::Session session;
  if (storage::loadRecord(p.accountRoot / storage::kSession, session)) {
    client.setSession(session);
    if (!session.username.empty()) {
      // Written into the active store; for the legacy store that is the
      // profile directory's own copy.
      const auto saved = storage::saveRecord(p.accountRoot / storage::kAccountOwner,
                                             service::AccountOwner{session.username});
      if (!saved) {
        base::box(msg::kOwnerNotSaved);
        return false;
      }
    }
  }

  std::optional<service::Pending> pending;
  if (storage::loadRecord(p.accountRoot / storage::kPending, pending))
    client.setPending(std::move(pending));
  return true;
}

// The worker lives until the stop signal closes; the process does not wait for it.
// The relay node loop: sessions one after another until the stop signal.
void startNodeLoop(window::Process& p) {
  std::thread([&p] {
    auto dialer = net::newWebSocketDialer({net::pinnedRootPems()});
    if (!dialer) return;  // the same bundled roots already served the client
    NodeHost host(p);
    relay::Node node(*p.client, host, **dialer);
    for (;;) {
      try {
        relay::runNodeLoop(node, p.stopSignal);
        return;
      } catch (...) {
        if (p.stopSignal.waitFor(relay::kNodePause)) return;
      }
    }
  }).detach();
}

// The client's operations, and the relay node loop of this window's process.
class WindowOperations final : public ClientOperations {
 public:
  explicit WindowOperations(window::Process& p) : ClientOperations(*p.client), p_(p) {}
  void startNodeLoop() override { app::startNodeLoop(p_); }

 private:
  window::Process& p_;
};

void startWorker(window::Process& p) {
  const HWND window = p.mainWindow;
  std::thread([&p, window] {
    WindowOperations operations(p);
    Worker worker(
        *p.client, operations,
        [window](window::UiEvent event) { return window::sendEvent(window, std::move(event)); },
        storage::randomID().substr(0, 32));
    // A failure never ends the worker, not even an unexpected exception.
    for (;;) {
      try {
        worker.run(p.stopSignal);
        return;
      } catch (...) {
        if (p.stopSignal.waitFor(kWorkerPeriod)) return;
      }
    }
  }).detach();
}

// The new window after an update confirms the job that installed it; false
// after showing the message when start-up must stop.
bool finishUpdate(window::Process& p, const std::string& jobPath) {
  const auto path = base::toPath(jobPath);
  const auto confirmed = update::readWindowUpdate(
      path, {p.client->session().deviceId, p.mainWindow, [&p, &path] {
               p.updating = true;
               p.client->pauseActions(true);
               p.updateJobPath = path;
             }});
  if (!confirmed) {
    base::box(confirmed.error().text);
    return false;
  }
  window::set(window::control(window::Control::kVersionText), window::message::kFinishingUpdate);
  p.activeTab = window::kUpdates;
  window::layoutWindow(p.mainWindow);
  window::render();
  return true;
}

int runInteractiveClient(std::span<const std::string> args) {
  const bool exitAfterFirstPaint = exitsAfterFirstPaint(args);
  auto profileDir = service::profileRoot();
  if (!profileDir) {
    base::box(service::kNoUserDirectory);
    return 1;
  }
  if (!storage::safeDir(*profileDir)) {
    base::box(msg::kProfileUnavailable);
    return 1;
  }

  const std::string mutexName = update::instanceMutexName(base::fromPath(*profileDir));
  base::UniqueKernelHandle instance(CreateMutexW(nullptr, FALSE, base::w(mutexName).c_str()));
  if (!instance.valid()) {
    base::box(msg::kInstanceCheckFailed);
    return 1;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    base::box(msg::kAlreadyOpen);
    return 1;
  }

  if (update::updateFloor() > settings::kBuild) {
    base::box(msg::kOlderThanFloor);
    return 1;
  }

  window::Process& p = window::process();
  p.profileDir = *profileDir;
  p.exitAfterFirstPaint = exitAfterFirstPaint;
  auto accountRoot = service::activeAccountRoot(p.profileDir);
  if (!accountRoot) {
    base::box(msg::kAccountProfileUnreadable);
    return 1;
  }
  p.accountRoot = *accountRoot;
  p.uiEvents =
      std::make_unique<base::BoundedQueue<window::UiEvent>>(window::kUiEventCapacity, p.stopSignal);
  p.client = service::newClient();
  service::bindAccountStore(*p.client, p.accountRoot);
  p.client->setUpkeep(std::make_unique<identity::DeviceUpkeep>(*p.client));

  if (!loadAccount(p)) return 1;

  if (!window::registerMainWindowClass(window::themeBrushes().background)) {
    base::box(msg::kClassNotRegistered);
    return 1;
  }
  if (!window::createMainWindow(p.client->session().username)) {
    base::box(msg::kWindowNotCreated);
    return 1;
  }
  // Without a session the user's first step is signing in.
  p.activeTab = p.client->session().token.empty() ? window::kAccount : window::kChat;
  window::layoutWindow(p.mainWindow);
  ShowWindow(p.mainWindow, SW_SHOW);
  UpdateWindow(p.mainWindow);
  window::restoreAccountPreferences(p);
  window::render();
  if (const std::string job = updatedWindowJob(args); !job.empty() && !finishUpdate(p, job))
    return 1;
  SetTimer(p.mainWindow, window::kRefreshTimer, window::kRefreshPeriodMs, nullptr);
  startWorker(p);
  files::startFileSelfCheck(window::activeStore(p), p.client->session().deviceId);

  window::runMessageLoop(p.mainWindow);
  return 0;  // the mutex closes here; background tasks are not waited for
}

}  // namespace
}  // namespace velkoran::app

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace velkoran;
  using namespace velkoran::app;
  const std::vector<std::string> args = commandLineArguments();
  const RoleChoice choice = chooseRole(args, executableFileName());
  switch (choice.role) {
    case Role::kAdminLauncher:
      return runAdministratorLauncher();
    case Role::kApplyUpdate:
      update::runApplyUpdate(base::toPath(choice.jobPath));
      return 0;
    case Role::kMonitorUpdate:
      update::runUpdateMonitor(base::toPath(choice.jobPath));
      return 0;
    case Role::kInteractive:
      break;
  }
  const int code = runInteractiveClient(args);
  // Background tasks are not waited for.
  ExitProcess(static_cast<UINT>(code));
}
