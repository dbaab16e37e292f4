#pragma once

// The element walk: multi-indices of the four slots in row-major order
// (slot 3 fastest), yielding storage indices.

#include <cstddef>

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

// Reading walk: calls f(storage index) for every element, asserting each
// index lies inside the tensor's storage.
template <typename F>
void for_each_read_index(const Tensor& t, F&& f) {
  for (IndexWalk walk(t); !walk.done(); walk.next()) {
    NRV_ASSERT(walk.index() < t.len(), "index %zu out of range for tensor of length %zu", walk.index(),
               t.len());
    f(walk.index());
  }
}

// Writing walk: the destination is trusted to be well formed.
template <typename F>
void for_each_write_index(const Tensor& t, F&& f) {
  for (IndexWalk walk(t); !walk.done(); walk.next()) f(walk.index());
}

}  // namespace zubrik::tensor
