/*
 * Proves only that the header compiles inside a GoogleTest program.
 */
#include "win7-client/text.hpp"
#include <gtest/gtest.h>
TEST(Text, Builds) { EXPECT_TRUE(true); }
