#include <gtest/gtest.h>

#include "zubrik/tensor/tensor.hpp"

using namespace zubrik::tensor;

TEST(Tensor, FormatShape) { EXPECT_EQ(format_shape(std::vector<std::size_t>{7}), "[7]"); }
