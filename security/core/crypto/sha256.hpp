// SHA-256, of bytes held at once or fed piece by piece; digests are the 32
// raw bytes (the authority library's Hash and Hasher give them as hex).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velkoran::protocol::crypto {

std::string sha256(std::string_view bytes);

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything given; the hasher takes no more after it.
  std::string finish();

 private:
  // The digest handle, so that this header needs nothing of libgcrypt's.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velkoran::protocol::crypto
