#include "zubrik/tensor/tensor.hpp"

#include <cstdlib>
#include <cstring>

#include "zubrik/arena/arena.hpp"
#include "zubrik/assert.hpp"
#include "zubrik/tensor/iter.hpp"

namespace zubrik::tensor {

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

bool Tensor::is_contiguous() const {
  const Strides expected = contiguous_strides(dims_);
  for (std::size_t slot = MAX_RANK - rank_; slot < MAX_RANK; ++slot) {
    if (strides_[slot] != expected[slot]) return false;
  }
  return true;
}

Tensor Tensor::slice_view(std::span<const SliceRange> ranges) const {
  NRV_ASSERT(ranges.size() == rank_, "slice of %zu ranges over a tensor of rank %zu", ranges.size(), rank_);
  const std::size_t lead = MAX_RANK - rank_;
  Dims dims{1, 1, 1, 1};
  std::int64_t first = 0;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < rank_; ++i) {
    const auto d = static_cast<std::int64_t>(dims_[lead + i]);
    const auto s = static_cast<std::int64_t>(strides_[lead + i]);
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
  float* dst = out.data();
  std::size_t next = 0;
  for_each_read_index(*this, [&](std::size_t index) { dst[next++] = data_[index]; });
  return out;
}

void Tensor::set_layout(std::size_t rank, const Dims& dims, const Strides& strides) {
  NRV_ASSERT(rank >= 1 && rank <= MAX_RANK, "rank %zu outside 1..4", rank);
  rank_ = rank;
  dims_ = dims;
  strides_ = strides;
}

}  // namespace zubrik::tensor
