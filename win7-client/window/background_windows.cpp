#include "win7-client/window/background_windows.hpp"

#include <exception>
#include <thread>

#include "win7-client/window/main_window_windows.hpp"
#include "win7-client/window/process_windows.hpp"

namespace velkoran::window {

bool sendEvent(HWND window, UiEvent event) {
  if (!process().uiEvents->send(std::move(event))) return false;
  PostMessageW(window, kWakeMessage, 0, 0);
  return true;
}

Status guarded(const std::function<Status()>& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(std::string("Внутренняя ошибка клиента: ") + e.what());
  } catch (...) {
    return fail("Внутренняя ошибка клиента");
  }
}

void startTask(std::function<void()> body) {
  std::thread([body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // Nothing may end the process from a background task.
    }
  }).detach();
}

void sendFromTask(std::string device, std::function<Event()> make) {
  const HWND window = process().mainWindow;
  startTask([window, device = std::move(device), make = std::move(make)] {
    sendEvent(window, UiEvent{device, make()});
  });
}

}  // namespace velkoran::window
