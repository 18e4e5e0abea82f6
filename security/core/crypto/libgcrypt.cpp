#include "security/core/crypto/libgcrypt.hpp"

namespace velkoran::protocol::crypto {

void ensureLibrary() {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    // Keys live in ordinary memory: locked pages are not available to every
    // process (nor under Wine), and the library would refuse to start.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

}  // namespace velkoran::protocol::crypto
