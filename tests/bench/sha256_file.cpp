// SHA-256 of a file with the hash the program uses, printed as sha256sum does,
// so that the two can be timed as whole commands on the same file.
//   sha256_file PATH          the file mapped and hashed at once
//   sha256_file --read PATH   the file read in pieces and hashed as they come
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "security/core/protocol.hpp"

namespace {

// Read in pieces and hashed as they come: what an installed program file or
// an archive on disk costs to check.
int hashRead(const char* path) {
  const int file = open(path, O_RDONLY);
  if (file < 0) return 1;
  velkoran::protocol::Hasher hasher;
  std::string piece(1 << 20, '\0');
  ssize_t n = 0;
  while ((n = read(file, piece.data(), piece.size())) > 0)
    hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  close(file);
  if (n < 0) return 1;
  std::printf("%s  %s\n", hasher.finish().c_str(), path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--read") return hashRead(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256_file [--read] PATH\n");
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
  std::printf("%s  %s\n", velkoran::protocol::hash(text).c_str(), argv[1]);
  return 0;
}
