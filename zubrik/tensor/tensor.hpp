#pragma once

// Tensor: a view of up to four axes over f32 storage. Shape and strides are
// right-aligned in four slots, so rank changes move no data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

namespace zubrik::arena {
class StackArena;
class HeapArena;
class Arenas;
}  // namespace zubrik::arena

namespace zubrik::tensor {

inline constexpr std::size_t MAX_RANK = 4;

using Dims = std::array<std::size_t, MAX_RANK>;
using Strides = std::array<std::size_t, MAX_RANK>;

// End-of-axis marker for slice bounds.
inline constexpr std::int64_t SLICE_END = INT64_MAX;

struct SliceRange {
  std::int64_t start;
  std::int64_t end;
};

enum class StorageKind : std::uint8_t {
  Empty,  // moved-from or released: holds nothing
  Owned,
  StackSlot,
  HeapBlock,
  Borrowed,
};

// Contiguous strides of a dims array, over all four slots.
Strides contiguous_strides(const Dims& dims);

// Right-aligns a shape of 0 to 4 sizes into four slots with leading 1s.
Dims dims_from_shape(std::span<const std::size_t> shape);

// "[a, b, c]"
std::string format_shape(std::span<const std::size_t> shape);

class Tensor {
 public:
  Tensor() = default;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor() { release(); }

  // A view over memory that someone else owns, with contiguous strides.
  static Tensor borrowed(float* data, std::size_t len, std::span<const std::size_t> shape);
  static Tensor borrowed(float* data, std::size_t len, std::initializer_list<std::size_t> shape) {
    return borrowed(data, len, std::span<const std::size_t>(shape.begin(), shape.size()));
  }
  // A view with explicit rank, dims and strides (all four slots).
  static Tensor borrowed_strided(float* data, std::size_t len, std::size_t rank, const Dims& dims,
                                 const Strides& strides);
  // A tensor that carries its own zero-filled buffer.
  static Tensor owned(std::span<const std::size_t> shape);
  static Tensor owned(std::initializer_list<std::size_t> shape) {
    return owned(std::span<const std::size_t>(shape.begin(), shape.size()));
  }
  // Arena-backed tensors; made only by the arenas.
  static Tensor stack_slot(arena::StackArena* arena, std::uint8_t slot, float* data, std::size_t len,
                           std::size_t rank, const Dims& dims);
  static Tensor heap_block(arena::HeapArena* arena, std::uint8_t block, float* data, std::size_t len,
                           std::size_t rank, const Dims& dims);

  // Releases the storage by its kind; the tensor is empty afterwards.
  void release() noexcept;

  StorageKind storage_kind() const { return kind_; }
  bool empty() const { return kind_ == StorageKind::Empty; }

  float* data() const { return data_; }
  std::size_t len() const { return len_; }
  std::size_t rank() const { return rank_; }
  const Dims& dims() const { return dims_; }
  const Strides& strides() const { return strides_; }
  std::uint8_t arena_index() const { return index_; }

  // The last rank entries of dims.
  std::span<const std::size_t> shape() const;
  // Size and stride of axis i of the shape.
  std::size_t dim(std::size_t axis) const;
  std::size_t stride(std::size_t axis) const;
  // Product of the four dims.
  std::size_t numel() const;

  bool is_contiguous() const;

  // Borrowed view restricted to one [start, end) range per shape axis.
  Tensor slice_view(std::span<const SliceRange> ranges) const;
  Tensor slice_view(std::initializer_list<SliceRange> ranges) const {
    return slice_view(std::span<const SliceRange>(ranges.begin(), ranges.size()));
  }
  // Borrowed view of the whole tensor (same data, shape and strides).
  Tensor view() const;

  // New stack-arena tensor with the same shape, contiguous, in row-major order.
  Tensor to_contiguous(arena::StackArena& stack) const;

  // Rewrites shape metadata in place (used by the reinterpreting operations).
  void set_layout(std::size_t rank, const Dims& dims, const Strides& strides);

  // ---- operations, defined under tensor/ops ----
  // In place, no data moves: unsqueeze, permute_view, reshape, flatten, squeeze, unflatten.
  void unsqueeze();
  void permute_view(const std::array<std::size_t, MAX_RANK>& axes);
  // Wildcard -1 allowed once.
  void reshape(std::span<const std::int64_t> shape);
  void reshape(std::initializer_list<std::int64_t> shape) {
    reshape(std::span<const std::int64_t>(shape.begin(), shape.size()));
  }
  void flatten(std::size_t start_axis);
  void squeeze(std::size_t axis);
  void unflatten(std::size_t axis, std::size_t inner);
  // Rank-4 permuted copy in the stack arena.
  Tensor permute(const std::array<std::size_t, MAX_RANK>& axes, arena::Arenas& arenas) const;
  // Copy with the first two axes swapped, in the arena the caller names.
  Tensor transpose(arena::StackArena& stack) const;
  Tensor transpose(arena::HeapArena& heap) const;
  // Element-wise, in place on this tensor.
  void add_assign(const Tensor& other);
  void copy_from(const Tensor& src);
  // Element-wise product with broadcasting, in the heap arena.
  Tensor broadcast_mul(const Tensor& other, arena::Arenas& arenas) const;

 private:
  StorageKind kind_ = StorageKind::Empty;
  void* arena_ = nullptr;      // StackArena or HeapArena for arena-backed storage
  std::uint8_t index_ = 0;     // slot or block record
  std::size_t capacity_ = 0;   // owned buffer, in elements
  float* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t rank_ = 0;
  Dims dims_{1, 1, 1, 1};
  Strides strides_{1, 1, 1, 1};
};

using OptionalTensor = std::optional<Tensor>;

}  // namespace zubrik::tensor
