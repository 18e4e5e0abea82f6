// openZip over any bytes, then every entry it accepts read with a small limit:
// failures must be the reader's own, and a read that succeeds must give
// exactly the declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "win7-client/release/zip_archive.hpp"

using namespace velkoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto archive = release::openZip(bytes);
  if (!archive) {
    if (!archive.error().text.starts_with("zip: ")) std::abort();
    return 0;
  }
  for (std::size_t i = 0; i < archive->entries.size(); ++i) {
    const auto read = release::readEntry(*archive, i, 1 << 16);
    if (read ? read->size() != archive->entries[i].size : !read.error().text.starts_with("zip: "))
      std::abort();
  }
  return 0;
}
