// The crypto folder's door to libgcrypt: its start and one owner for every
// kind of handle. Only this folder includes it (and <gcrypt.h>), so the rest
// of the program sees plain bytes and no library state.
#pragma once

#include <gcrypt.h>

#include <utility>

namespace velkoran::protocol::crypto {

// Starts libgcrypt once per process; every entry point calls it first.
void ensureLibrary();

// A libgcrypt handle and the call that releases it, so that every path out
// of a scope releases what it took.
template <class T, void (*Release)(T)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T taken) noexcept : handle_(taken) {}
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T get() const { return handle_; }
  // For libgcrypt's calls that hand a new handle back through a pointer.
  T* out() {
    reset();
    return &handle_;
  }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void reset() {
    if (handle_) Release(std::exchange(handle_, nullptr));
  }
  T handle_ = nullptr;
};

using Mpi = Owned<gcry_mpi_t, gcry_mpi_release>;
using Point = Owned<gcry_mpi_point_t, gcry_mpi_point_release>;
using Context = Owned<gcry_ctx_t, gcry_ctx_release>;
using Sexp = Owned<gcry_sexp_t, gcry_sexp_release>;
using Digest = Owned<gcry_md_hd_t, gcry_md_close>;
using Cipher = Owned<gcry_cipher_hd_t, gcry_cipher_close>;

inline Mpi newMpi() {
  return Mpi(gcry_mpi_new(0));
}
inline Point newPoint() {
  return Point(gcry_mpi_point_new(0));
}

}  // namespace velkoran::protocol::crypto
