/*
 * Cuts the last axis into groups, multiplies each slice by its own weights and places the products
 * side by side. The constructor fixes the slice widths and binds one linear layer per record entry
 * by pointer. forward treats either input rank as a flat matrix of rows and lets the layers write
 * straight into the result, while the group_forward methods run a single group and return a
 * separate tensor.
 */
#include "zubrik/custom_layers/grouped_linear.hpp"

#include <optional>
#include <span>
#include <utility>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::custom_layers {

using tensor::SLICE_END;
using tensor::SliceRange;
using tensor::Tensor;

void GroupOutputs::push(Tensor t) {
  NRV_ASSERT(len_ < MAX_LINEAR_GROUPS, "more than %zu group outputs", MAX_LINEAR_GROUPS);
  items_[len_++] = std::move(t);
}

std::array<const Tensor*, MAX_LINEAR_GROUPS> GroupOutputs::refs() const {
  std::array<const Tensor*, MAX_LINEAR_GROUPS> out{};
  for (std::size_t i = 0; i < len_; ++i) out[i] = &items_[i];
  return out;
}

// Resetting the length makes a second call do nothing, such as the destructor's after an explicit
// release.
void GroupOutputs::release() noexcept {
  for (std::size_t i = 0; i < len_; ++i) items_[i].release();
  len_ = 0;
}

GroupedLinear::GroupedLinear(const GroupedLinearConfig& config, const GroupedLinearParams& params)
    : groups_(config.groups) {
  NRV_ASSERT(groups_ >= 1 && groups_ <= MAX_LINEAR_GROUPS, "GroupedLinear needs 1 to %zu groups, got %zu",
             MAX_LINEAR_GROUPS, groups_);
  // Integer division drops a remainder, so both sizes need to be multiples of the group count: 256
  // over 8 groups gives 32.
  in_per_group_ = config.input_size / groups_;
  out_per_group_ = config.output_size / groups_;
  for (std::size_t g = 0; g < groups_; ++g) {
    const auto& entry = params.layers[g];
    NRV_ASSERT(entry.has_value(), "Item should exist");
    linears_[g] = layers::LinearLayer{
        .weight = &entry->weight,
        .in_features = in_per_group_,
        .out_features = out_per_group_,
        .bias = entry->bias ? &*entry->bias : nullptr,
    };
  }
}

const layers::LinearLayer& GroupedLinear::slot(std::size_t g) const {
  // The bound is the array size; the presence test is what rejects an index from groups_ upwards,
  // whose slot stays empty.
  NRV_ASSERT(g < MAX_LINEAR_GROUPS && linears_[g].has_value(), "group %zu is not present (groups %zu)", g,
             groups_);
  return *linears_[g];
}

// Borrowed view of group g's slice of the last axis; the leading axes stay whole.
Tensor GroupedLinear::group_view(const Tensor& input, std::size_t g, std::size_t rank) const {
  std::array<SliceRange, 3> ranges{SliceRange{0, SLICE_END}, SliceRange{0, SLICE_END}, SliceRange{0, SLICE_END}};
  // The end is exclusive: with 32 features per group, group 2 covers columns 64 to 95.
  ranges[rank - 1] = SliceRange{static_cast<std::int64_t>(g * in_per_group_),
                                static_cast<std::int64_t>((g + 1) * in_per_group_)};
  return input.slice_view(std::span<const SliceRange>(ranges.data(), rank));
}

Tensor GroupedLinear::group_forward_2d(arena::Arenas& arenas, const Tensor& input, std::size_t g) const {
  return slot(g).forward(arenas, group_view(input, g, 2));
}

Tensor GroupedLinear::group_forward_3d(arena::Arenas& arenas, const Tensor& input, std::size_t g) const {
  return slot(g).forward(arenas, group_view(input, g, 3));
}

Tensor GroupedLinear::forward(arena::Arenas& arenas, Tensor input) const {
  const std::size_t rank = input.rank();
  NRV_ASSERT(rank == 2 || rank == 3, "%zu-dimensional inputs are not supported", rank);
  // Rows must be one stride apart; a rank-3 input whose leading axes do not merge is copied first.
  const bool merges = rank == 2 || input.dim(0) <= 1 || input.stride(0) == input.dim(1) * input.stride(1);
  // A [2, 5, 64] input with strides 320 and 64 merges into 10 rows, as 320 = 5 * 64; a leading
  // stride of 640 needs the copy.
  std::optional<Tensor> copy;
  if (!merges) copy = input.to_contiguous(arenas.stack);
  const Tensor& x = copy ? *copy : input;
  const std::size_t rows = rank == 2 ? x.dim(0) : x.dim(0) * x.dim(1);
  const std::size_t row_stride = x.stride(rank - 2);
  const std::size_t col_stride = x.stride(rank - 1);
  const std::size_t width = groups_ * out_per_group_;

  Tensor joined = rank == 2 ? arenas.heap.allocate_tensor({rows, width})
                            : arenas.heap.allocate_tensor({x.dim(0), x.dim(1), width});
  const Tensor flat = Tensor::borrowed_strided(x.data(), x.len(), 2, {1, 1, rows, x.dim(rank - 1)},
                                               {1, 1, row_stride, col_stride});
  // Each group's product lands in its own columns of the joined result.
  for (std::size_t g = 0; g < groups_; ++g) {
    const Tensor lhs = group_view(flat, g, 2);
    // Row stride is the full width: with 4 groups of 16 outputs, group 1 starts at element 16 and
    // its next row is 64 further on.
    Tensor dst = Tensor::borrowed_strided(joined.data() + g * out_per_group_,
                                          joined.len() - g * out_per_group_, 2,
                                          {1, 1, rows, out_per_group_}, {1, 1, width, 1});
    slot(g).forward_into(lhs, dst);
  }
  if (copy) copy->release();
  input.release();
  return joined;
}

}  // namespace zubrik::custom_layers
