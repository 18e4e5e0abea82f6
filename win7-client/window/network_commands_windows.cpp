// The My network tab: the device directory, lifecycle actions on other
// devices through the device menu, and this PC's own name and usage.
#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/identity/devices.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/command_rules.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/device_list.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"

namespace velkoran::window {
namespace {

using C = Control;
namespace msg = message;

// The action word chosen from the pop-up menu at the cursor, or empty.
std::string chooseAction(const std::vector<DeviceAction>& actions) {
  std::vector<std::string> lines;
  for (const auto& a : actions) lines.emplace_back(a.label);
  // chooseFromMenu counts from one and gives zero when nothing is picked: the second line returns
  // 2 and so selects actions[1].
  const std::size_t chosen = chooseFromMenu(lines);
  return chosen ? actions[chosen - 1].action : std::string();
}

void deviceMenu() {
  Process& p = process();
  const auto index = SendMessageW(control(C::kDeviceList), LB_GETCURSEL, 0, 0);
  if (index < 0 || static_cast<std::size_t>(index) >= p.devices.size()) return;
  const json::Value device = p.devices[static_cast<std::size_t>(index)];
  const std::string ownDevice = p.client->session().deviceId;
  if (service::textOf(device, "id") == ownDevice) {
    base::box(msg::kOwnDeviceElsewhere);
    return;
  }
  const std::string action = chooseAction(deviceActions(device));
  if (action.empty()) return;
  if (MessageBoxW(p.mainWindow, base::w(deviceActionQuestion(device, action)).c_str(),
                  base::w(msg::kNetworkCaption).c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  const std::string id = service::textOf(device, "id");
  const long long generation = identity::integerPart(device, "lifecycle_generation");
  startEventTask<DeviceActionDone>(ownDevice, [&p, id, action, generation](DeviceActionDone&) {
    return identity::deviceLifecycle(*p.client, id, action, generation);
  });
}

void saveDeviceSettings() {
  Process& p = process();
  const std::string name(base::trimSpace(text(control(C::kDeviceName))));
  const bool shared = SendMessageW(control(C::kShared), BM_GETCHECK, 0, 0) == BST_CHECKED;
  startEventTask<DeviceActionDone>(
      p.client->session().deviceId,
      [&p, name, usage = std::string(shared ? "shared" : "personal")](DeviceActionDone&) {
        return identity::saveDeviceSettings(*p.client, name, usage);
      });
}

}  // namespace

void onEvent(const DirectoryArrived& event) {
  Process& p = process();
  if (event.err) {
    setStatus(event.err->text);
    return;
  }
  p.devices = event.devices;
  const service::Session session = p.client->session();
  const HWND list = control(C::kDeviceList);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  for (const json::Value& device : p.devices) {
    SendMessageW(list, LB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(base::w(deviceLine(device, session.deviceId)).c_str()));
    if (service::textOf(device, "id") != session.deviceId) continue;
    set(control(C::kDeviceName), service::textOf(device, "name"));
    setChecked(C::kShared, service::textOf(device, "usage") == "shared");
  }
  set(control(C::kNetworkLine), "Сеть: " + service::textOf(event.network, "name"));
  set(control(C::kAccountText),
      directoryAccountText(event.network, session.username, session.deviceId));
}

void onEvent(const DeviceActionDone& event) {
  setStatus(event.err ? event.err->text : std::string(msg::kDeviceActionSaved));
}

void loadDirectory() {
  Process& p = process();
  startEventTask<DirectoryArrived>(p.client->session().deviceId,
                                   [&p](DirectoryArrived& event) -> Status {
                                     auto directory = identity::deviceDirectory(*p.client);
                                     if (!directory) return std::unexpected(directory.error());
                                     event.devices = std::move(directory->devices);
                                     event.network = std::move(directory->network);
                                     return {};
                                   });
}

bool networkCommand(int id) {
  if (is(id, C::kRefreshDevices))
    loadDirectory();
  else if (is(id, C::kDeviceActions))
    deviceMenu();
  else if (is(id, C::kSaveName))
    saveDeviceSettings();
  else
    return false;
  return true;
}

}  // namespace velkoran::window
