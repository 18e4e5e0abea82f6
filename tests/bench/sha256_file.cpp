// SHA-256 of a file with the hash the program uses, printed as sha256sum does,
// so that the two can be timed as whole commands on the same file.
//   sha256_file PATH
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "security/core/protocol.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256_file PATH\n");
    return 2;
  }
  const int file = open(argv[1], O_RDONLY);
  struct stat info {};
  if (file < 0 || fstat(file, &info) != 0) return 1;
  const auto size = static_cast<std::size_t>(info.st_size);
  // The hash takes the whole text at once; mapping the file hands it over
  // without the zero-filled buffer and the copy that reading would cost,
  // which took longer than the hash itself.
  void* bytes =
      size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file, 0) : nullptr;
  close(file);
  if (bytes == MAP_FAILED) return 1;
  const std::string_view text(static_cast<const char*>(bytes), size);
  std::printf("%s  %s\n", velkoran::protocol::Hash(text).c_str(), argv[1]);
  return 0;
}
