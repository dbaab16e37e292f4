/*
 * Lays out every kernel window of a [C, H, W] input as one column of a matrix, so that a
 * convolution becomes a matrix product. im2col copies the input directly for a unit 1x1 kernel,
 * uses an unrolled loop for 1x3 and leaves the rest to im2col_general. The last two share
 * build_columns, which pads, checks the reach, allocates and releases, while the fill callback
 * only copies values.
 */
#include "zubrik/layers/conv2d/im2col.hpp"

#include <cstring>
#include <optional>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::layers {

using tensor::Tensor;

namespace {

// The zero-padded copy that the strided paths read, when any padding is asked.
std::optional<Tensor> pad_if_needed(arena::Arenas& arenas, const Tensor& input, Pair padding) {
  if (padding[0] == 0 && padding[1] == 0) return std::nullopt;
  // pad2d is given the width padding first, so the [height, width] pair is passed in swapped
  // order.
  return tensor::ops::pad2d(input, padding[1], padding[1], padding[0], padding[0], arenas);
}

// Every tap the loops below read must lie inside the padded input.
void check_extent(const Tensor& xp, Pair kernel, Pair stride, Pair dilation, std::size_t ho, std::size_t wo) {
  NRV_ASSERT(xp.rank() == 3 && xp.is_contiguous(), "im2col expects a contiguous [C, H, W] input");
  // Without positions the loops read nothing, and ho - 1 or wo - 1 would wrap around.
  if (ho == 0 || wo == 0) return;
  // Index of the furthest tap: 4 output rows at stride 2 with kernel 3 and dilation 2 reach row 3
  // * 2 + 2 * 2 = 10, so the padded height must be at least 11.
  const std::size_t last_row = (ho - 1) * stride[0] + (kernel[0] - 1) * dilation[0];
  const std::size_t last_col = (wo - 1) * stride[1] + (kernel[1] - 1) * dilation[1];
  NRV_ASSERT(last_row < xp.dim(1) && last_col < xp.dim(2),
             "im2col output %zux%zu reaches beyond the padded input %zux%zu", ho, wo, xp.dim(1), xp.dim(2));
}

struct Padded {
  const float* x;
  std::size_t channels, height, width;
};

// Pads when asked, allocates the column matrix, lets fill(padded input, columns)
// write it, then releases the padded copy and the input.
template <typename Fill>
Tensor build_columns(arena::Arenas& arenas, Tensor input, Pair kernel, Pair stride, Pair padding, Pair dilation,
                     std::size_t ho, std::size_t wo, Fill&& fill) {
  std::optional<Tensor> padded = pad_if_needed(arenas, input, padding);
  // xp refers to the padded copy or to the input itself, so both have to stay held until fill has
  // returned.
  const Tensor& xp = padded ? *padded : input;
  check_extent(xp, kernel, stride, dilation, ho, wo);
  // One row per channel and tap, one column per output position: 2 channels with a 3x3 kernel give
  // 18 rows.
  Tensor cols = arenas.stack.allocate_2d(xp.dim(0) * kernel[0] * kernel[1], ho * wo);
  fill(Padded{xp.data(), xp.dim(0), xp.dim(1), xp.dim(2)}, cols.data());
  if (padded) padded->release();
  input.release();
  return cols;
}

}  // namespace

Tensor im2col(arena::Arenas& arenas, Tensor input, Pair kernel, Pair stride, Pair padding, Pair dilation,
              std::size_t ho, std::size_t wo) {
  const bool unit_dilation = dilation[0] == 1 && dilation[1] == 1;
  // With these settings each element is its own window and the output extents equal H and W, so
  // the shape is taken from the input and ho and wo are not read.
  if (kernel[0] == 1 && kernel[1] == 1 && unit_dilation && padding[0] == 0 && padding[1] == 0 && stride[0] == 1 &&
      stride[1] == 1) {
    NRV_ASSERT(input.rank() == 3 && input.is_contiguous(), "im2col expects a contiguous [C, H, W] input");
    Tensor cols = arenas.stack.allocate_2d(input.dim(0), input.dim(1) * input.dim(2));
    NRV_ASSERT(cols.len() == input.len(), "im2col copy of %zu elements into a column matrix of %zu", input.len(),
               cols.len());
    std::memcpy(cols.data(), input.data(), cols.len() * sizeof(float));
    input.release();
    return cols;
  }
  if (kernel[0] == 1 && kernel[1] == 3 && unit_dilation) {
    // Writes the three rows of a channel at once.
    return build_columns(arenas, std::move(input), kernel, stride, padding, dilation, ho, wo,
                         [&](const Padded& xp, float* out) {
                           const std::size_t positions = ho * wo;
                           for (std::size_t oh = 0; oh < ho; ++oh) {
                             for (std::size_t ow = 0; ow < wo; ++ow) {
                               const std::size_t p = oh * wo + ow;
                               for (std::size_t c = 0; c < xp.channels; ++c) {
                                 // Channels lie one after another, so the bracket is a row number
                                 // across all of them. For height 5, width 8, strides [2, 1], c =
                                 // 1, oh = 1 and ow = 3 the offset is (5 + 2) * 8 + 3 = 59.
                                 const float* src = xp.x + (c * xp.height + oh * stride[0]) * xp.width + ow * stride[1];
                                 // Channel c owns matrix rows 3c to 3c + 2. With 10 positions, c =
                                 // 1 and p = 4 the three taps go to elements 34, 44 and 54.
                                 float* dst = out + 3 * c * positions + p;
                                 dst[0] = src[0];
                                 dst[positions] = src[1];
                                 dst[2 * positions] = src[2];
                               }
                             }
                           }
                         });
  }
  return im2col_general(arenas, std::move(input), kernel, stride, padding, dilation, ho, wo);
}

Tensor im2col_general(arena::Arenas& arenas, Tensor input, Pair kernel, Pair stride, Pair padding, Pair dilation,
                      std::size_t ho, std::size_t wo) {
  return build_columns(
      arenas, std::move(input), kernel, stride, padding, dilation, ho, wo, [&](const Padded& xp, float* out) {
        const std::size_t positions = ho * wo;
        for (std::size_t oh = 0; oh < ho; ++oh) {
          for (std::size_t ow = 0; ow < wo; ++ow) {
            const std::size_t p = oh * wo + ow;
            for (std::size_t c = 0; c < xp.channels; ++c) {
              for (std::size_t i = 0; i < kernel[0]; ++i) {
                // Points at the first tap of kernel row i; the loop over j then steps along that
                // row by the column dilation.
                const float* src =
                    xp.x + (c * xp.height + oh * stride[0] + i * dilation[0]) * xp.width + ow * stride[1];
                // For c = 1 and i = 1 with a 2x3 kernel the first matrix row is (1 * 2 + 1) * 3 =
                // 9, and j fills rows 9 to 11, which lie positions elements apart.
                float* dst = out + ((c * kernel[0] + i) * kernel[1]) * positions + p;
                for (std::size_t j = 0; j < kernel[1]; ++j) dst[j * positions] = src[j * dilation[1]];
              }
            }
          }
        }
      });
}

}  // namespace zubrik::layers
