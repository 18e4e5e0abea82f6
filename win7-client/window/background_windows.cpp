/*
 * Runs work away from the window's thread and brings its outcome back as a queued event.
 * startEventTask reads the window handle before the thread starts, then stores any error from the
 * guarded work in the event, so a failed task still reports. sendEvent queues first and posts the
 * wake-up second, so the message never announces an event not yet queued.
 */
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

void startEventTask(std::string kind, std::string device, std::function<Status(UiEvent&)> work) {
  const HWND window = process().mainWindow;
  startTask([window, kind = std::move(kind), device = std::move(device), work = std::move(work)] {
    UiEvent event;
    event.kind = kind;
    event.device = device;
    // Whatever `work` wrote before failing stays in the event: reconnect, for example, changes the
    // kind and then returns the error.
    if (auto done = guarded([&] { return work(event); }); !done) event.err = done.error();
    sendEvent(window, std::move(event));
  });
}

}  // namespace velkoran::window
