/*
 * Shows a percentage on the taskbar button through one shared COM object; without that object or a
 * window, both calls do nothing.
 */
#include "win7-client/window/taskbar_progress_windows.hpp"

#include <shobjidl.h>

namespace velkoran::window {
namespace {

// Created on first use on the window thread and kept for the process.
ITaskbarList3* taskbar() {
  // The initialiser runs once, so a failure is kept too: null stays and is not retried.
  static ITaskbarList3* list = [] {
    ITaskbarList3* made = nullptr;
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means COM already runs on this thread in another mode, which is still
    // usable.
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) return made;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&made))))
      return static_cast<ITaskbarList3*>(nullptr);
    if (FAILED(made->HrInit())) {
      made->Release();
      return static_cast<ITaskbarList3*>(nullptr);
    }
    return made;
  }();
  return list;
}

}  // namespace

void showTaskbarProgress(HWND window, int percent) {
  if (ITaskbarList3* list = taskbar(); list && window) {
    list->SetProgressState(window, TBPF_NORMAL);
    // The cast is unsigned, so -1 would become a huge value; negatives count as 0.
    list->SetProgressValue(window, static_cast<ULONGLONG>(percent < 0 ? 0 : percent), 100);
  }
}

void clearTaskbarProgress(HWND window) {
  if (ITaskbarList3* list = taskbar(); list && window) list->SetProgressState(window, TBPF_NOPROGRESS);
}

}  // namespace velkoran::window
