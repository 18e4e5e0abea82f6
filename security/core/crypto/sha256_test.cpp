#include "security/core/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "security/core/crypto/vectors_test.hpp"

namespace velkoran::protocol::crypto {
namespace {

using vectors::fromHex;

TEST(Sha256, MatchesFipsVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256(c.input), fromHex(c.digest)) << c.input.substr(0, 8);
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  // Piece sizes that straddle SHA-256's 64-byte blocks, and empty pieces.
  const std::string whole(1000, 'a');
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            std::size_t{999}}) {
    Sha256Hasher hasher;
    hasher.update("");
    for (std::size_t at = 0; at < whole.size(); at += piece)
      hasher.update(std::string_view(whole).substr(at, piece));
    EXPECT_EQ(hasher.finish(), sha256(whole)) << piece;
  }
  EXPECT_EQ(Sha256Hasher().finish(), sha256(""));
}

}  // namespace
}  // namespace velkoran::protocol::crypto
