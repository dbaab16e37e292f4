#include <algorithm>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/iter.hpp"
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
    NRV_ASSERT(len_ == src.len(), "copy of %zu elements into a tensor of %zu", src.len(), len_);
    std::copy_n(from, len_, to);
    return;
  }
  walk_pair(*this, src, [&](std::size_t d, std::size_t s) { to[d] = from[s]; });
}

void Tensor::add_assign(const Tensor& other) {
  float* a = data_;
  const float* b = other.data();
  if (is_contiguous() && other.is_contiguous()) {
    const std::size_t n = std::min(len_, other.len());
    for (std::size_t i = 0; i < n; ++i) a[i] = a[i] + b[i];
    return;
  }
  walk_pair(*this, other, [&](std::size_t d, std::size_t s) { a[d] = a[d] + b[s]; });
}

}  // namespace zubrik::tensor
