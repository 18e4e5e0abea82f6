// Move-only owners of Win32 handles: one template, one alias per handle kind.
#pragma once

#include <windows.h>

#include <utility>

namespace velkoran::base {

// Holds at most one handle and closes it when the owner is destroyed or given another. The traits
// supply the handle type, the value that means none and the closing call, so one template serves
// kinds that differ in all three. Moving goes through release(), which leaves the source empty, so
// two owners do not close the same handle.
template <class Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  Type get() const { return handle_; }
  bool valid() const { return handle_ != Traits::invalid(); }
  // After this the caller must close the handle; the destructor no longer will.
  Type release() { return std::exchange(handle_, Traits::invalid()); }
  // The old handle is closed first, so do not pass in the one already held.
  void reset(Type handle = Traits::invalid()) {
    if (valid()) Traits::close(handle_);
    handle_ = handle;
  }

 private:
  Type handle_ = Traits::invalid();
};

struct KernelHandleTraits {  // null means none: mutexes, processes, threads
  using Type = HANDLE;
  static Type invalid() { return nullptr; }
  static void close(Type h) { ::CloseHandle(h); }
};

struct FileHandleTraits {  // INVALID_HANDLE_VALUE means none: CreateFileW
  using Type = HANDLE;
  // CreateFileW reports failure with this value, not null, so valid() tells a failed open from a
  // real file.
  static Type invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Type h) { ::CloseHandle(h); }
};

struct LocalMemoryTraits {  // memory the system allocated for us with LocalAlloc
  using Type = HLOCAL;
  static Type invalid() { return nullptr; }
  static void close(Type h) { ::LocalFree(h); }
};

struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static Type invalid() { return nullptr; }
  // An object must be selected out of its device context before it is deleted.
  static void close(Type h) { ::DeleteObject(h); }
};

using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;
using UniqueFile = UniqueHandle<FileHandleTraits>;
using UniqueLocalMemory = UniqueHandle<LocalMemoryTraits>;
using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;

}  // namespace velkoran::base
