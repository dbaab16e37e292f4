/*
 * Gives a tensor a new contiguous shape from signed sizes, where a single -1 stands for whatever
 * length the other sizes leave over.
 */
#include <optional>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/strides.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::tensor {

void Tensor::reshape(std::span<const std::int64_t> sizes) {
  NRV_ASSERT(!sizes.empty() && sizes.size() <= MAX_RANK, "reshape to %zu sizes", sizes.size());
  std::array<std::size_t, MAX_RANK> shape{};
  std::optional<std::size_t> wildcard;
  std::size_t known = 1;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == -1) {
      NRV_ASSERT(!wildcard.has_value(), "Cannot have multiple wildcards in reshape");
      wildcard = i;
    } else {
      NRV_ASSERT(sizes[i] >= 0, "Invalid reshape input");
      shape[i] = static_cast<std::size_t>(sizes[i]);
      known *= shape[i];
    }
  }
  if (wildcard) {
    // Guards the division below, since a 0 among the sizes leaves the wildcard undetermined.
    NRV_ASSERT(known != 0, "reshape wildcard beside a size of 0");
    // For 24 elements and sizes {2, -1, 3}, known is 6 and the wildcard becomes 4.
    shape[*wildcard] = numel() / known;
  }
  set_contiguous_shape(*this, std::span<const std::size_t>(shape.data(), sizes.size()));
}

}  // namespace zubrik::tensor
