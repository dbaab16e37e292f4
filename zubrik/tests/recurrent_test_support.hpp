#pragma once

// Shared helpers of the grouped linear and recurrent layer tests: reference
// vectors written by reference/recurrent_reference.py, parameter records built
// from them, arenas and comparisons.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/params.hpp"
#include "zubrik/layers/params.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace zubrik::test {

using tensor::Tensor;

// Reference results are float64 PyTorch; our layers are f32 with their own
// summation order and expf/tanhf. Seen differences stay below 1e-6 x (1 + |expected|);
// the bound leaves room for another product kernel, while a wrong gate or slice is
// off by 1e-2 or more.
inline constexpr float REFERENCE_TOLERANCE = 1e-5f;

// Deterministic, non-repeating values for hand-built records and inputs.
inline std::vector<float> ramp(std::size_t n, float seed, float scale = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(seed + 0.9f * static_cast<float>(i));
  return v;
}

inline std::unique_ptr<arena::Arenas> make_arenas(std::size_t persistent = 64 * 1024,
                                                  std::size_t stack = 1 << 20, std::size_t heap = 1 << 20) {
  auto arenas = arena::Arenas::create(persistent, stack, heap);
  EXPECT_TRUE(arenas.ok());
  return std::move(arenas).value();
}

// The elements of a tensor in row-major order, through its strides.
inline std::vector<float> values(const Tensor& t) {
  std::vector<float> out;
  tensor::for_each_read_index(t, [&](std::size_t i) { out.push_back(t.data()[i]); });
  return out;
}

inline std::vector<std::size_t> shape_of(const Tensor& t) { return {t.shape().begin(), t.shape().end()}; }

inline Tensor owned_from(const std::vector<std::size_t>& shape, const std::vector<float>& data) {
  Tensor t = Tensor::owned(std::span<const std::size_t>(shape));
  EXPECT_EQ(t.numel(), data.size());
  if (!data.empty()) std::memcpy(t.data(), data.data(), data.size() * sizeof(float));
  return t;
}

// A contiguous heap-arena copy, the way layers hand tensors to each other.
inline Tensor heap_copy(arena::Arenas& arenas, const Tensor& src) {
  Tensor t = arenas.heap.allocate_tensor(src.shape());
  const std::vector<float> v = values(src);
  std::memcpy(t.data(), v.data(), v.size() * sizeof(float));
  return t;
}

inline void expect_close(const Tensor& actual, const Tensor& expected, float tolerance = REFERENCE_TOLERANCE) {
  ASSERT_EQ(shape_of(actual), shape_of(expected));
  const std::vector<float> a = values(actual);
  const std::vector<float> e = values(expected);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], e[i], tolerance * (1.0f + std::fabs(e[i]))) << "element " << i;
  }
}

// After a layer call only the result's storage may be in use: nothing on the
// stack arena and exactly the result's block on the heap arena.
inline void expect_only_result_in_use(const arena::Arenas& arenas, const Tensor& result) {
  EXPECT_EQ(arenas.stack.count(), 0u);
  EXPECT_EQ(arenas.stack.used(), 0u);
  ASSERT_EQ(result.storage_kind(), tensor::StorageKind::HeapBlock);
  EXPECT_EQ(arenas.heap.used(), arenas.heap.block(result.arena_index()).size);
}

// Groups of [in_size / groups, out_size / groups] weights with ramp values.
inline custom_layers::GroupedLinearParams ramp_grouped(std::size_t in_size, std::size_t out_size,
                                                       std::size_t groups, float seed, bool with_bias = true) {
  custom_layers::GroupedLinearParams params;
  params.groups = groups;
  const std::size_t i = in_size / groups;
  const std::size_t o = out_size / groups;
  for (std::size_t g = 0; g < groups; ++g) {
    layers::LinearParams linear;
    linear.weight = owned_from({i, o}, ramp(i * o, seed + static_cast<float>(g), 0.5f));
    if (with_bias) linear.bias = owned_from({o}, ramp(o, seed - static_cast<float>(g), 0.2f));
    params.layers[g] = std::move(linear);
  }
  return params;
}

class ReferenceVectors {
 public:
  ReferenceVectors() {
    std::ifstream index(dir_ + "index.txt");
    std::string line;
    while (std::getline(index, line)) {
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      std::vector<std::size_t> shape;
      for (std::size_t d; fields >> d;) shape.push_back(d);
      shapes_[name] = shape;
    }
  }

  bool loaded() const { return !shapes_.empty(); }
  bool has(const std::string& name) const { return shapes_.count(name) != 0; }

  // An owned tensor holding the named vector.
  Tensor get(const std::string& name) const {
    const auto it = shapes_.find(name);
    EXPECT_NE(it, shapes_.end()) << name;
    if (it == shapes_.end()) return Tensor::owned({0});
    std::size_t n = 1;
    for (std::size_t d : it->second) n *= d;
    std::vector<float> data(n);
    std::ifstream file(dir_ + name + ".f32", std::ios::binary);
    file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(n * sizeof(float)));
    EXPECT_EQ(static_cast<std::size_t>(file.gcount()), n * sizeof(float)) << name;
    return owned_from(it->second, data);
  }

  custom_layers::GroupedLinearParams grouped(const std::string& prefix, std::size_t groups) const {
    custom_layers::GroupedLinearParams params;
    params.groups = groups;
    for (std::size_t g = 0; g < groups; ++g) {
      layers::LinearParams linear;
      linear.weight = get(prefix + ".w" + std::to_string(g));
      const std::string bias = prefix + ".b" + std::to_string(g);
      if (has(bias)) linear.bias = get(bias);
      params.layers[g] = std::move(linear);
    }
    return params;
  }

  layers::GruParams gru(const std::string& prefix, std::size_t num_layers) const {
    layers::GruParams params;
    params.num_layers = num_layers;
    for (std::size_t l = 0; l < num_layers; ++l) {
      const std::string p = prefix + ".l" + std::to_string(l);
      layers::GruLayerParams layer;
      layer.weight_ih = get(p + ".w_ih");
      layer.weight_hh = get(p + ".w_hh");
      layer.bias_ih = get(p + ".b_ih");
      layer.bias_hh = get(p + ".b_hh");
      params.layers[l] = std::move(layer);
    }
    return params;
  }

 private:
  std::string dir_ = std::string(NRV_TEST_DATA_DIR) + "/recurrent_vectors/";
  std::map<std::string, std::vector<std::size_t>> shapes_;
};

}  // namespace zubrik::test
