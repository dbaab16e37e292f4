/*
 * Copies or adds one tensor into another element by element, choosing among three paths. Two
 * contiguous tensors are handled as flat arrays, equal dimensions with other strides go through a
 * strided walk checked once up front, and the rest fall to walk_pair, which checks each source
 * index. The destination keeps its own layout in each case.
 */
#include <algorithm>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/ops/kernels/dispatch.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::tensor {

namespace {

// Walks dst (written, trusted) and src (read, checked) in lockstep until either ends.
template <typename F>
void walk_pair(const Tensor& dst, const Tensor& src, F&& f) {
  for (IndexWalk d(dst), s(src); !d.done() && !s.done(); d.next(), s.next()) {
    NRV_ASSERT(s.index() < src.len(), "index %zu out of range for tensor of length %zu", s.index(), src.len());
    f(d.index(), s.index());
  }
}

}  // namespace

void Tensor::copy_from(const Tensor& src) {
  float* to = data_;
  const float* from = src.data();
  if (is_contiguous() && src.is_contiguous()) {
    // Only the lengths have to agree here, not the shapes: six contiguous elements shaped [2, 3]
    // copy into [3, 2] in storage order.
    NRV_ASSERT(len_ == src.len(), "copy of %zu elements into a tensor of %zu", src.len(), len_);
    std::copy_n(from, len_, to);
    return;
  }
  if (dims_ == src.dims()) {
    // An empty shape has no last element, so it must leave before last_index is asked for one.
    if (has_no_elements(dims_)) return;
    // One check of the last source index stands in for a check per element inside the strided
    // copy.
    const std::size_t last = last_index(dims_, src.strides());
    NRV_ASSERT(last < src.len(), "index %zu out of range for tensor of length %zu", last, src.len());
    copy_strided(from, src.strides(), to, strides_, dims_);
    return;
  }
  walk_pair(*this, src, [&](std::size_t d, std::size_t s) { to[d] = from[s]; });
}

void Tensor::add_assign(const Tensor& other) {
  float* a = data_;
  const float* b = other.data();
  if (is_contiguous() && other.is_contiguous()) {
    // Unlike copy_from, unequal lengths are accepted: adding 4 elements to 6 changes the first 4
    // and leaves the other 2 alone.
    ops::kernels::active().add(a, b, std::min(len_, other.len()));
    return;
  }
  if (dims_ == other.dims()) {
    if (has_no_elements(dims_)) return;
    const std::size_t last = last_index(dims_, other.strides());
    NRV_ASSERT(last < other.len(), "index %zu out of range for tensor of length %zu", last, other.len());
    // Each run gives a start offset and a step per tensor, in the order of the strides passed: 0
    // is this tensor, 1 is other.
    for_each_run<2>(dims_, {strides_, other.strides()},
                    [&](const std::array<std::size_t, 2>& base, std::size_t n, const std::array<std::size_t, 2>& step) {
                      float* x = a + base[0];
                      const float* y = b + base[1];
                      for (std::size_t i = 0; i < n; ++i) x[i * step[0]] = x[i * step[0]] + y[i * step[1]];
                    });
    return;
  }
  walk_pair(*this, other, [&](std::size_t d, std::size_t s) { a[d] = a[d] + b[s]; });
}

}  // namespace zubrik::tensor
