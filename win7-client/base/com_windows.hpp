// COM on the calling thread for the length of one shell call.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace velkoran::base {

// COM is left as it was found: only a successful initialisation is undone
// (a thread already in another apartment keeps it).
class ComApartment {
 public:
  explicit ComApartment(DWORD flags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)
      : result_(CoInitializeEx(nullptr, flags)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (ready()) CoUninitialize();
  }
  bool ready() const { return SUCCEEDED(result_); }

 private:
  HRESULT result_;
};

}  // namespace velkoran::base
