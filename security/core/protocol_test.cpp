#include "security/core/protocol.hpp"
#include <gtest/gtest.h>
namespace velkoran::protocol { namespace {
TEST(Hash, X) { EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"); }
} }
