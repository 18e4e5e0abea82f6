#include "security/core/protocol.hpp"

#include <gtest/gtest.h>

namespace velkoran::protocol {
namespace {

TEST(Hash, MatchesFipsVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hash(c.input), c.digest) << c.input;
}

}  // namespace
}  // namespace velkoran::protocol
