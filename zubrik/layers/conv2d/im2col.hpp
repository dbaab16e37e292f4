#pragma once

// Column matrix of a convolution input: row (c * kh + i) * kw + j, column
// oh * Wo + ow holds the padded input at (c, oh * sh + i * dh, ow * sw + j * dw).

#include <cstddef>

#include "zubrik/arena/arena.hpp"
#include "zubrik/layers/conv2d/mod.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::layers {

// Consumes the contiguous input [Cin, H, W]; returns [Cin * kh * kw, Ho * Wo]
// in the stack arena. Fast paths for the unit 1x1 and the 1x3 kernels.
tensor::Tensor im2col(arena::Arenas& arenas, tensor::Tensor input, Pair kernel, Pair stride, Pair padding,
                      Pair dilation, std::size_t ho, std::size_t wo);

// The same result for every configuration, by the plain five-deep loop.
tensor::Tensor im2col_general(arena::Arenas& arenas, tensor::Tensor input, Pair kernel, Pair stride, Pair padding,
                              Pair dilation, std::size_t ho, std::size_t wo);

}  // namespace zubrik::layers
