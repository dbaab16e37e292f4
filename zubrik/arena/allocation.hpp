#pragma once

// The per-thread tensor decode context: while a model definition is decoded it
// holds the model file's data region, so that decoded tensors borrow it.

#include <cstddef>
#include <optional>

namespace zubrik::arena {

struct DataRegion {
  const std::byte* base;
  std::size_t len;
};

class TensorDecodeContext {
 public:
  // Asserts "tensor decode context already in use" when entered twice.
  static void enter(DataRegion region);
  static void exit() noexcept;
  static std::optional<DataRegion> current();
};

// Enters on construction and exits on every path out of the scope.
class TensorDecodeScope {
 public:
  explicit TensorDecodeScope(DataRegion region) { TensorDecodeContext::enter(region); }
  ~TensorDecodeScope() { TensorDecodeContext::exit(); }
  TensorDecodeScope(const TensorDecodeScope&) = delete;
  TensorDecodeScope& operator=(const TensorDecodeScope&) = delete;
};

}  // namespace zubrik::arena
