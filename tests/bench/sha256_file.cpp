// SHA-256 of a file with the hash the program uses, printed as sha256sum does,
// so that the two can be timed as whole commands on the same file.
//   sha256_file PATH
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "security/core/protocol.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256_file PATH\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 1;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("%s  %s\n", velkoran::protocol::Hash(bytes).c_str(), argv[1]);
  return 0;
}
