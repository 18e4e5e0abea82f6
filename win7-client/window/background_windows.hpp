// Background tasks of the window's commands and the one way their results
// come back: an event on the window's queue and the wake-up message.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "security/core/error.hpp"
#include "win7-client/window/events.hpp"

namespace velkoran::window {

// Waits for room on the queue or the stop signal; once the stop signal won,
// the event is dropped and false returned.
bool sendEvent(HWND window, UiEvent event);

// The error of a step that may throw: the window must hear of every task,
// or a busy flag would never clear.
Status guarded(const std::function<Status()>& step);

// Runs `body` on its own thread and returns at once.
void startTask(std::function<void()> body);

// Runs `make` on its own thread and sends the event it gives for `device`.
void sendFromTask(std::string device, std::function<Event()> make);

// A task whose `step` fills in one event E for `device`; the step's error, or
// what it threw, goes into E's err.
template <class E>
void startEventTask(std::string device, std::function<Status(E&)> step) {
  sendFromTask(std::move(device), [step = std::move(step)]() -> Event {
    E event;
    if (auto done = guarded([&] { return step(event); }); !done) event.err = done.error();
    return event;
  });
}

}  // namespace velkoran::window
