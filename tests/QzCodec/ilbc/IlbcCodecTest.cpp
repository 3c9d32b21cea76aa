#include <gtest/gtest.h>
TEST(IlbcCodec, Placeholder) {}
