#pragma once

// Shared helpers of the convolution layer tests: arenas, heap-backed inputs and
// the arena discipline every layer call must keep.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "zubrik/arena/arena.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace conv_test {

using zubrik::arena::Arenas;
using zubrik::tensor::Tensor;

inline std::unique_ptr<Arenas> make_arenas(std::size_t bytes = std::size_t{8} << 20) {
  auto arenas = Arenas::create(0, bytes, bytes);
  EXPECT_TRUE(arenas.ok());
  return std::move(arenas).value();
}

// A heap-arena tensor holding the given values.
inline Tensor heap_tensor(Arenas& arenas, std::span<const float> values, std::span<const std::size_t> shape) {
  Tensor t = arenas.heap.allocate_tensor(shape);
  EXPECT_EQ(t.len(), values.size());
  std::memcpy(t.data(), values.data(), t.len() * sizeof(float));
  return t;
}
inline Tensor heap_tensor(Arenas& arenas, std::span<const float> values, std::initializer_list<std::size_t> shape) {
  return heap_tensor(arenas, values, std::span<const std::size_t>(shape.begin(), shape.size()));
}

// Elements in row-major order, through the strides.
inline std::vector<float> values(const Tensor& t) {
  std::vector<float> out;
  zubrik::tensor::for_each_read_index(t, [&](std::size_t i) { out.push_back(t.data()[i]); });
  return out;
}

inline std::vector<std::size_t> shape_of(const Tensor& t) { return {t.shape().begin(), t.shape().end()}; }

// Runs forward(input) on a heap copy of the input placed in idle arenas and
// checks that afterwards only the result's heap block is in use. For a single
// layer it also checks that the result was allocated before the input was
// released (else it would reuse the input's block at the start of the heap);
// a block's last stage may rightly reuse it.
enum class Stages { Single, Chain };

template <typename Forward>
Tensor run_checked(Arenas& arenas, std::span<const float> input, std::span<const std::size_t> shape, Forward&& forward,
                   Stages stages = Stages::Single) {
  EXPECT_EQ(arenas.heap.used(), 0u);
  Tensor x = heap_tensor(arenas, input, shape);
  const float* input_data = x.data();
  Tensor out = forward(std::move(x));
  EXPECT_EQ(arenas.stack.count(), 0u);
  EXPECT_EQ(arenas.stack.used(), 0u);
  EXPECT_EQ(out.storage_kind(), zubrik::tensor::StorageKind::HeapBlock);
  if (out.storage_kind() == zubrik::tensor::StorageKind::HeapBlock) {
    EXPECT_EQ(arenas.heap.used(), arenas.heap.block(out.arena_index()).size);
  }
  EXPECT_TRUE(out.is_contiguous());
  if (stages == Stages::Single) {
    EXPECT_NE(out.data(), input_data);
  }
  return out;
}

}  // namespace conv_test
