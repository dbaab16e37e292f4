#pragma once

// The element walk: multi-indices of the four slots in row-major order
// (slot 3 fastest), yielding storage indices.

#include <array>
#include <cstddef>
#include <utility>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::tensor {

class IndexWalk {
 public:
  explicit IndexWalk(const Dims& dims, const Strides& strides) : dims_(dims), strides_(strides) {
    done_ = dims[0] == 0 || dims[1] == 0 || dims[2] == 0 || dims[3] == 0;
  }
  explicit IndexWalk(const Tensor& t) : IndexWalk(t.dims(), t.strides()) {}

  bool done() const { return done_; }
  std::size_t index() const { return offset_; }

  void next() {
    for (int slot = 3; slot >= 0; --slot) {
      const auto s = static_cast<std::size_t>(slot);
      if (++counter_[s] < dims_[s]) {
        offset_ += strides_[s];
        return;
      }
      offset_ -= (counter_[s] - 1) * strides_[s];
      counter_[s] = 0;
    }
    done_ = true;
  }

 private:
  Dims dims_;
  Strides strides_;
  Dims counter_{0, 0, 0, 0};
  std::size_t offset_ = 0;
  bool done_ = false;
};

inline bool has_no_elements(const Dims& dims) {
  return dims[0] == 0 || dims[1] == 0 || dims[2] == 0 || dims[3] == 0;
}

// Largest storage index a walk of dims with strides reaches; dims must not be empty.
inline std::size_t last_index(const Dims& dims, const Strides& strides) {
  std::size_t last = 0;
  for (std::size_t s = 0; s < MAX_RANK; ++s) last += (dims[s] - 1) * strides[s];
  return last;
}

// Walks N operands over one shape, run by run: f(bases, count, steps) for
// each run along the innermost axis. Axes that every operand steps over as
// one are merged, and size-1 axes dropped, so runs are as long as the
// layouts allow; the visiting order stays row-major.
template <std::size_t N, typename F>
void for_each_run(const Dims& dims, const std::array<Strides, N>& strides, F&& f) {
  if (has_no_elements(dims)) return;
  Dims d{1, 1, 1, 1};
  std::array<Strides, N> s{};
  std::size_t out = 3;
  std::size_t cur = dims[3];
  std::array<std::size_t, N> step{};
  for (std::size_t k = 0; k < N; ++k) step[k] = strides[k][3];
  for (std::size_t slot = 3; slot-- > 0;) {
    const std::size_t n = dims[slot];
    if (n == 1) continue;
    bool merges = true;
    for (std::size_t k = 0; k < N; ++k) merges = merges && strides[k][slot] == step[k] * cur;
    if (cur == 1 || merges) {
      if (cur == 1) {
        for (std::size_t k = 0; k < N; ++k) step[k] = strides[k][slot];
      }
      cur *= n;
      continue;
    }
    d[out] = cur;
    for (std::size_t k = 0; k < N; ++k) s[k][out] = step[k];
    --out;
    cur = n;
    for (std::size_t k = 0; k < N; ++k) step[k] = strides[k][slot];
  }
  d[out] = cur;
  for (std::size_t k = 0; k < N; ++k) s[k][out] = step[k];

  std::array<std::size_t, N> base{};
  for (std::size_t a = 0; a < d[0]; ++a) {
    for (std::size_t b = 0; b < d[1]; ++b) {
      for (std::size_t c = 0; c < d[2]; ++c) {
        for (std::size_t k = 0; k < N; ++k) base[k] = a * s[k][0] + b * s[k][1] + c * s[k][2];
        std::array<std::size_t, N> run_step{};
        for (std::size_t k = 0; k < N; ++k) run_step[k] = s[k][3];
        f(std::as_const(base), d[3], std::as_const(run_step));
      }
    }
  }
}

// Reading walk: calls f(storage index) for every element in row-major order.
// The farthest index is checked against the storage before any is visited.
template <typename F>
void for_each_read_index(const Tensor& t, F&& f) {
  if (has_no_elements(t.dims())) return;
  const std::size_t last = last_index(t.dims(), t.strides());
  NRV_ASSERT(last < t.len(), "index %zu out of range for tensor of length %zu", last, t.len());
  for_each_run<1>(t.dims(), {t.strides()}, [&](const std::array<std::size_t, 1>& base, std::size_t n,
                                               const std::array<std::size_t, 1>& step) {
    for (std::size_t i = 0; i < n; ++i) f(base[0] + i * step[0]);
  });
}

// Writing walk: the destination is trusted to be well formed.
template <typename F>
void for_each_write_index(const Tensor& t, F&& f) {
  for_each_run<1>(t.dims(), {t.strides()}, [&](const std::array<std::size_t, 1>& base, std::size_t n,
                                               const std::array<std::size_t, 1>& step) {
    for (std::size_t i = 0; i < n; ++i) f(base[0] + i * step[0]);
  });
}

// dst (storage of at least the walk's reach) receives src's elements laid out
// by dst_strides over src's dims; contiguous runs go by block.
void copy_strided(const float* src, const Strides& src_strides, float* dst, const Strides& dst_strides,
                  const Dims& dims);

}  // namespace zubrik::tensor
