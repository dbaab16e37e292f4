/*
 * Builds tensors over owned, arena or borrowed memory, moves and releases them, and copies
 * elements between stride layouts. The kind set by a factory decides what release() gives back,
 * and a move hands that duty over. Shapes sit right-aligned in four slots, so loops can cover all
 * four without looking at the rank. Views share the data pointer and bring their own strides;
 * to_contiguous turns such a layout into a dense one through copy_strided.
 */
#include "zubrik/tensor/tensor.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "zubrik/arena/arena.hpp"
#include "zubrik/assert.hpp"
#include "zubrik/tensor/iter.hpp"
#include "zubrik/tensor/ops/kernels/dispatch.hpp"

namespace zubrik::tensor {

// Works from the innermost slot outwards: dims {1, 2, 3, 4} give strides {24, 12, 4, 1}. A size of
// 0 makes the strides of the slots before it 0.
Strides contiguous_strides(const Dims& dims) {
  Strides strides{};
  strides[3] = 1;
  for (int i = 2; i >= 0; --i) {
    const auto s = static_cast<std::size_t>(i);
    strides[s] = strides[s + 1] * dims[s + 1];
  }
  return strides;
}

Dims dims_from_shape(std::span<const std::size_t> shape) {
  NRV_ASSERT(shape.size() <= MAX_RANK, "rank %zu is above 4", shape.size());
  // Unused slots hold 1 so that they do not change the product in numel(); [5, 7] has lead 2 and
  // becomes {1, 1, 5, 7}.
  Dims dims{1, 1, 1, 1};
  const std::size_t lead = MAX_RANK - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) dims[lead + i] = shape[i];
  return dims;
}

std::string format_shape(std::span<const std::size_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// The member defaults make this tensor Empty first, so the release() inside the assignment has
// nothing to free.
Tensor::Tensor(Tensor&& other) noexcept { *this = std::move(other); }

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    arena_ = other.arena_;
    index_ = other.index_;
    capacity_ = other.capacity_;
    data_ = other.data_;
    len_ = other.len_;
    rank_ = other.rank_;
    dims_ = other.dims_;
    strides_ = other.strides_;
    // The source keeps its data pointer and shape but loses its kind, so its destructor frees
    // nothing. Ask empty() for this state, not data().
    other.kind_ = StorageKind::Empty;
    other.arena_ = nullptr;
    other.capacity_ = 0;
  }
  return *this;
}

Tensor Tensor::borrowed(float* data, std::size_t len, std::span<const std::size_t> shape) {
  const Dims dims = dims_from_shape(shape);
  return borrowed_strided(data, len, shape.size(), dims, contiguous_strides(dims));
}

Tensor Tensor::borrowed_strided(float* data, std::size_t len, std::size_t rank, const Dims& dims,
                                const Strides& strides) {
  Tensor t;
  t.kind_ = StorageKind::Borrowed;
  t.data_ = data;
  t.len_ = len;
  t.rank_ = rank;
  t.dims_ = dims;
  t.strides_ = strides;
  return t;
}

Tensor Tensor::owned(std::span<const std::size_t> shape) {
  Tensor t;
  t.kind_ = StorageKind::Owned;
  t.rank_ = shape.size();
  t.dims_ = dims_from_shape(shape);
  t.strides_ = contiguous_strides(t.dims_);
  t.len_ = t.numel();
  t.capacity_ = t.len_;
  if (t.capacity_ > 0) {
    t.data_ = static_cast<float*>(std::calloc(t.capacity_, sizeof(float)));
    NRV_ASSERT(t.data_ != nullptr, "out of memory");
  }
  return t;
}

Tensor Tensor::stack_slot(arena::StackArena* arena, std::uint8_t slot, float* data, std::size_t len,
                          std::size_t rank, const Dims& dims) {
  Tensor t;
  t.kind_ = StorageKind::StackSlot;
  t.arena_ = arena;
  t.index_ = slot;
  t.data_ = data;
  t.len_ = len;
  t.rank_ = rank;
  t.dims_ = dims;
  t.strides_ = contiguous_strides(dims);
  return t;
}

Tensor Tensor::heap_block(arena::HeapArena* arena, std::uint8_t block, float* data, std::size_t len,
                          std::size_t rank, const Dims& dims) {
  // stack_slot fills the shared fields. Kind and arena must then both be replaced before t is
  // destroyed, or release() would reach for a StackArena through a null pointer.
  Tensor t = stack_slot(nullptr, block, data, len, rank, dims);
  t.kind_ = StorageKind::HeapBlock;
  t.arena_ = arena;
  return t;
}

void Tensor::release() noexcept {
  switch (kind_) {
    case StorageKind::Owned:
      if (capacity_ != 0) std::free(data_);
      break;
    case StorageKind::StackSlot:
      static_cast<arena::StackArena*>(arena_)->release(index_);
      break;
    case StorageKind::HeapBlock:
      static_cast<arena::HeapArena*>(arena_)->free(index_);
      break;
    case StorageKind::Borrowed:
    case StorageKind::Empty:
      break;
  }
  // Back to Empty, so a second call, or the destructor after an explicit release, does nothing.
  // data_, len_ and the shape keep their old values.
  kind_ = StorageKind::Empty;
  arena_ = nullptr;
  capacity_ = 0;
}

std::span<const std::size_t> Tensor::shape() const {
  NRV_ASSERT(rank_ <= MAX_RANK, "rank %zu is above 4", rank_);
  return std::span<const std::size_t>(dims_.data() + (MAX_RANK - rank_), rank_);
}

std::size_t Tensor::dim(std::size_t axis) const {
  NRV_ASSERT(axis < rank_, "axis %zu out of range for rank %zu", axis, rank_);
  return dims_[MAX_RANK - rank_ + axis];
}

std::size_t Tensor::stride(std::size_t axis) const {
  NRV_ASSERT(axis < rank_, "axis %zu out of range for rank %zu", axis, rank_);
  return strides_[MAX_RANK - rank_ + axis];
}

std::size_t Tensor::numel() const { return dims_[0] * dims_[1] * dims_[2] * dims_[3]; }

// Strict about axes of size 1: a [1, 1] slice of a [4, 6] tensor keeps stride 6 on axis 0 where 1
// is expected, and so counts as non-contiguous. Slots before the shape are ignored.
bool Tensor::is_contiguous() const {
  const Strides expected = contiguous_strides(dims_);
  for (std::size_t slot = MAX_RANK - rank_; slot < MAX_RANK; ++slot) {
    if (strides_[slot] != expected[slot]) return false;
  }
  return true;
}

// Turns the ranges into a flat offset and a new length. For a contiguous [4, 6] with ranges [1, 3)
// and [2, 5), first is 1*6 + 2 = 8 and last is 1*6 + 2*1 = 8, so the view covers storage elements
// 8 to 16 and has len 9.
Tensor Tensor::slice_view(std::span<const SliceRange> ranges) const {
  NRV_ASSERT(ranges.size() == rank_, "slice of %zu ranges over a tensor of rank %zu", ranges.size(), rank_);
  const std::size_t lead = MAX_RANK - rank_;
  Dims dims{1, 1, 1, 1};
  std::int64_t first = 0;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < rank_; ++i) {
    const auto d = static_cast<std::int64_t>(dims_[lead + i]);
    const auto s = static_cast<std::int64_t>(strides_[lead + i]);
    // Negative bounds count from the end: -3 on an axis of 10 is 7. SLICE_END is tested first and
    // gives 10.
    auto resolve = [d](std::int64_t v) { return v == SLICE_END ? d : (v < 0 ? d + v : v); };
    const std::int64_t start = resolve(ranges[i].start);
    const std::int64_t end = resolve(ranges[i].end);
    const std::int64_t n = end - start;
    first += start * s;
    last += (n - 1) * s;
    dims[lead + i] = static_cast<std::size_t>(n);
  }
  const std::int64_t stop = first + last + 1;
  NRV_ASSERT(first >= 0 && first <= stop && stop <= static_cast<std::int64_t>(len_),
             "slice range [%lld, %lld) outside tensor storage of length %zu", static_cast<long long>(first),
             static_cast<long long>(stop), len_);
  return borrowed_strided(data_ + first, static_cast<std::size_t>(last + 1), rank_, dims, strides_);
}

Tensor Tensor::view() const { return borrowed_strided(data_, len_, rank_, dims_, strides_); }

Tensor Tensor::to_contiguous(arena::StackArena& stack) const {
  Tensor out = stack.allocate(shape());
  // An empty tensor has no last element to check, so it leaves first. The check below is needed
  // because copy_strided gets raw pointers without a length.
  if (has_no_elements(dims_)) return out;
  const std::size_t last = last_index(dims_, strides_);
  NRV_ASSERT(last < len_, "index %zu out of range for tensor of length %zu", last, len_);
  copy_strided(data_, strides_, out.data(), out.strides(), dims_);
  return out;
}

// Tries a block transposition, then a swap of loop axes, then plain runs. The paths copy the same
// element pairs in a different order, and src and dst must not overlap.
void copy_strided(const float* src, const Strides& src_strides, float* dst, const Strides& dst_strides,
                  const Dims& dims) {
  Dims d = dims;
  Strides from = src_strides;
  Strides to = dst_strides;
  // dst steps by one along the innermost axis and src along another: a
  // transposition, done by blocks of whole vectors.
  constexpr std::size_t kBlock = 8;
  // Copying a [100, 64] tensor as its transpose gives d {1, 1, 64, 100} with from[2] 1 and from[3]
  // 64, so slot 2 is taken and one kernel call moves it all.
  if (from[3] != 1 && to[3] == 1 && d[3] >= kBlock) {
    for (std::size_t slot = 0; slot < 3; ++slot) {
      if (from[slot] != 1 || d[slot] < kBlock) continue;
      const std::size_t outer = slot == 0 ? 1 : 0;
      const std::size_t inner = slot == 2 ? 1 : 2;
      const auto& kernels = ops::kernels::active();
      for (std::size_t i = 0; i < d[outer]; ++i) {
        for (std::size_t j = 0; j < d[inner]; ++j) {
          kernels.transpose(src + i * from[outer] + j * from[inner], from[3], dst + i * to[outer] + j * to[inner],
                            to[slot], d[slot], d[3]);
        }
      }
      return;
    }
  }
  // A short strided innermost run costs a loop per few elements: walk the
  // longer axis the source steps through one by one innermost instead.
  if (from[3] != 1) {
    for (std::size_t slot = 0; slot < 3; ++slot) {
      if (from[slot] == 1 && d[slot] > d[3]) {
        // All three arrays swap together, which keeps the elements paired. With d {1, 1, 100, 4}
        // and from[2] 1, 4 runs of 100 replace 100 runs of 4.
        std::swap(d[slot], d[3]);
        std::swap(from[slot], from[3]);
        std::swap(to[slot], to[3]);
        break;
      }
    }
  }
  for_each_run<2>(d, {from, to}, [&](const std::array<std::size_t, 2>& base, std::size_t n,
                                     const std::array<std::size_t, 2>& step) {
    const float* s = src + base[0];
    float* t = dst + base[1];
    if (step[0] == 1 && step[1] == 1) {
      // A call per run costs more than a few moves.
      if (n < 16) {
        for (std::size_t i = 0; i < n; ++i) t[i] = s[i];
      } else {
        std::memcpy(t, s, n * sizeof(float));
      }
    } else if (step[1] == 1) {
      const std::size_t ss = step[0];
      for (std::size_t i = 0; i < n; ++i) t[i] = s[i * ss];
    } else if (step[0] == 1) {
      const std::size_t ts = step[1];
      for (std::size_t i = 0; i < n; ++i) t[i * ts] = s[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) t[i * step[1]] = s[i * step[0]];
    }
  });
}

// Changes metadata alone: data_ and len_ stay. Rank 0 is refused here even though dims_from_shape
// accepts it.
void Tensor::set_layout(std::size_t rank, const Dims& dims, const Strides& strides) {
  NRV_ASSERT(rank >= 1 && rank <= MAX_RANK, "rank %zu outside 1..4", rank);
  rank_ = rank;
  dims_ = dims;
  strides_ = strides;
}

}  // namespace zubrik::tensor
