#include "zubrik/layers/linear.hpp"

#include <array>
#include <optional>
#include <span>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::layers {

using tensor::Tensor;

namespace {

void add_bias_runs(const Tensor& bias, Tensor& y) {
  const std::size_t n = bias.numel();
  NRV_ASSERT(n != 0, "chunk size must be non-zero");
  const std::size_t paired = n < bias.len() ? n : bias.len();
  const float* b = bias.data();
  float* out = y.data();
  // Complete runs of n values only; a shorter tail stays as it is.
  for (std::size_t run = 0; run + n <= y.len(); run += n) {
    for (std::size_t k = 0; k < paired; ++k) out[run + k] = b[k] + out[run + k];
  }
}

}  // namespace

Tensor LinearLayer::forward(arena::Arenas& arenas, Tensor input) const {
  const std::size_t rank = input.rank();
  NRV_ASSERT(rank >= 2 && rank <= 4, "LinearLayer expects a rank 2 to 4 input, got rank %zu", rank);
  const auto shape = input.shape();
  // The product reads in_features columns of the input and rows of W.
  NRV_ASSERT(shape[rank - 1] == in_features, "LinearLayer expects %zu input features, got %zu", in_features,
             shape[rank - 1]);
  NRV_ASSERT(weight->rank() == 2 && weight->dim(0) == in_features && weight->dim(1) == out_features,
             "LinearLayer weight must be [%zu, %zu]", in_features, out_features);

  std::size_t rows = 1;
  for (std::size_t i = 0; i + 1 < rank; ++i) rows *= shape[i];
  std::optional<Tensor> copy;
  Tensor lhs;
  if (rank == 2) {
    lhs = input.view();
  } else {
    if (!input.is_contiguous()) copy = input.to_contiguous(arenas.stack);
    const Tensor& flat = copy ? *copy : input;
    lhs = Tensor::borrowed(flat.data(), flat.len(), {rows, in_features});
  }

  Tensor y = arenas.heap.allocate_tensor({rows, out_features});
  tensor::ops::matmul_into(lhs, *weight, y);
  if (bias != nullptr) add_bias_runs(*bias, y);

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
