/*
 * Multiplies rows of features by a weight matrix and adds an optional bias. forward folds the
 * leading axes of its input into one row axis, lets forward_into do the arithmetic on a fresh heap
 * tensor, and then gives the result its leading axes back. forward_into also works alone on a
 * destination supplied by the caller, whose rows may be spaced apart.
 */
#include "zubrik/layers/linear.hpp"

#include <array>
#include <optional>
#include <span>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::layers {

using tensor::Tensor;

namespace {

// Complete runs of n = bias.numel() values over the rows of dst in order; a
// shorter tail stays as it is.
void add_bias_runs(const Tensor& bias, Tensor& dst) {
  const std::size_t n = bias.numel();
  NRV_ASSERT(n != 0, "chunk size must be non-zero");
  // Reads stay within the bias storage; if it holds fewer than n values, the end of each run is
  // left unchanged.
  const std::size_t paired = n < bias.len() ? n : bias.len();
  const float* b = bias.data();
  const std::size_t rows = dst.dim(0);
  const std::size_t cols = dst.dim(1);
  const std::size_t row_stride = dst.stride(0);
  float* y = dst.data();
  if (n == cols) {
    for (std::size_t r = 0; r < rows; ++r) {
      float* out = y + r * row_stride;
      for (std::size_t k = 0; k < paired; ++k) out[k] = b[k] + out[k];
    }
    return;
  }
  const std::size_t total = rows * cols;
  // Runs ignore row borders: with n = 5 and two rows of 6, they start at 0 and 5, element 7 lands
  // in row 1, column 1, and the last two elements get no bias.
  for (std::size_t run = 0; run + n <= total; run += n) {
    for (std::size_t k = 0; k < paired; ++k) {
      float& out = y[(run + k) / cols * row_stride + (run + k) % cols];
      out = b[k] + out;
    }
  }
}

void check_weight(const LinearLayer& layer) {
  NRV_ASSERT(layer.weight->rank() == 2 && layer.weight->dim(0) == layer.in_features &&
                 layer.weight->dim(1) == layer.out_features,
             "LinearLayer weight must be [%zu, %zu]", layer.in_features, layer.out_features);
}

}  // namespace

void LinearLayer::forward_into(const Tensor& input, Tensor& dst) const {
  check_weight(*this);
  NRV_ASSERT(input.rank() == 2 && input.dim(1) == in_features, "LinearLayer expects [rows, %zu], got %s",
             in_features, tensor::format_shape(input.shape()).c_str());
  // add_bias_runs steps through columns one by one, hence the unit column stride.
  NRV_ASSERT(dst.rank() == 2 && dst.dim(0) == input.dim(0) && dst.dim(1) == out_features && dst.stride(1) == 1,
             "LinearLayer destination must be [%zu, %zu] with unit column stride", input.dim(0), out_features);
  tensor::ops::matmul_into(input, *weight, dst);
  if (bias != nullptr) add_bias_runs(*bias, dst);
}

Tensor LinearLayer::forward(arena::Arenas& arenas, Tensor input) const {
  const std::size_t rank = input.rank();
  NRV_ASSERT(rank >= 2 && rank <= 4, "LinearLayer expects a rank 2 to 4 input, got rank %zu", rank);
  const auto shape = input.shape();
  // The product reads in_features columns of the input and rows of W.
  NRV_ASSERT(shape[rank - 1] == in_features, "LinearLayer expects %zu input features, got %zu", in_features,
             shape[rank - 1]);
  check_weight(*this);

  std::size_t rows = 1;
  for (std::size_t i = 0; i + 1 < rank; ++i) rows *= shape[i];
  std::optional<Tensor> copy;
  Tensor lhs;
  if (rank == 2) {
    lhs = input.view();
  } else {
    // Folding axes needs gapless data, so a strided input is copied first. lhs only borrows from
    // the copy or the input, so both are released after the product.
    if (!input.is_contiguous()) copy = input.to_contiguous(arenas.stack);
    const Tensor& flat = copy ? *copy : input;
    lhs = Tensor::borrowed(flat.data(), flat.len(), {rows, in_features});
  }

  Tensor y = arenas.heap.allocate_tensor({rows, out_features});
  forward_into(lhs, y);

  // Only the layout changes: [2, 3, 4, in_features] was computed as 24 rows and becomes [2, 3, 4,
  // out_features].
  std::array<std::size_t, tensor::MAX_RANK> out_shape{};
  for (std::size_t i = 0; i + 1 < rank; ++i) out_shape[i] = shape[i];
  out_shape[rank - 1] = out_features;
  const tensor::Dims dims = tensor::dims_from_shape(std::span<const std::size_t>(out_shape.data(), rank));
  y.set_layout(rank, dims, tensor::contiguous_strides(dims));

  if (copy) copy->release();
  input.release();
  return y;
}

}  // namespace zubrik::layers
