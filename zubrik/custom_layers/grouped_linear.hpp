#pragma once

// Linear layer whose feature axis is cut into equal groups, each with its own
// weights; group outputs are joined on the last axis.

#include <array>
#include <cstddef>
#include <optional>

#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/params.hpp"
#include "zubrik/layers/linear.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::custom_layers {

struct GroupedLinearConfig {
  std::size_t input_size = 0;
  std::size_t output_size = 0;
  std::size_t groups = 1;  // 1 to MAX_LINEAR_GROUPS
};

// The group outputs of one forward call, in group order. Releasing the list
// releases each held tensor, index 0 first.
class GroupOutputs {
 public:
  GroupOutputs() = default;
  GroupOutputs(const GroupOutputs&) = delete;
  GroupOutputs& operator=(const GroupOutputs&) = delete;
  ~GroupOutputs() { release(); }

  void push(tensor::Tensor t);
  std::size_t size() const { return len_; }
  const tensor::Tensor& operator[](std::size_t i) const { return items_[i]; }
  // Pointers to the held tensors, for the concatenation.
  std::array<const tensor::Tensor*, MAX_LINEAR_GROUPS> refs() const;
  void release() noexcept;

 private:
  std::array<tensor::Tensor, MAX_LINEAR_GROUPS> items_;
  std::size_t len_ = 0;
};

class GroupedLinear {
 public:
  // Refers to the record's tensors, which must outlive the layer. Asserts
  // 1 <= groups <= 8 and that entries 0 .. groups - 1 are present.
  GroupedLinear(const GroupedLinearConfig& config, const GroupedLinearParams& params);

  // Input [rows, input_size] or [d0, d1, input_size], any storage and strides;
  // consumed. Result: same leading axes, groups * out_per_group values on the
  // last axis, contiguous, in the heap arena.
  tensor::Tensor forward(arena::Arenas& arenas, tensor::Tensor input) const;

  // Group g on a rank-2 / rank-3 input (read, not consumed); heap-arena result.
  tensor::Tensor group_forward_2d(arena::Arenas& arenas, const tensor::Tensor& input, std::size_t g) const;
  tensor::Tensor group_forward_3d(arena::Arenas& arenas, const tensor::Tensor& input, std::size_t g) const;

  std::size_t groups() const { return groups_; }
  std::size_t in_per_group() const { return in_per_group_; }
  std::size_t out_per_group() const { return out_per_group_; }

 private:
  const layers::LinearLayer& slot(std::size_t g) const;
  tensor::Tensor group_view(const tensor::Tensor& input, std::size_t g, std::size_t rank) const;

  std::array<std::optional<layers::LinearLayer>, MAX_LINEAR_GROUPS> linears_;
  std::size_t groups_ = 0;
  std::size_t in_per_group_ = 0;
  std::size_t out_per_group_ = 0;
};

}  // namespace zubrik::custom_layers
