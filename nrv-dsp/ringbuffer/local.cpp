/*
 * Moves float samples through circular storage in at most two copies per call, and groups such
 * queues into a set that is moved block by block. Configuring the set builds its queues and
 * pre-fills them with zeros, so pushed samples come out that many positions late. Short moves are
 * reported through the return value, not retried.
 */
#include "nrv-dsp/ringbuffer/local.hpp"

#include <algorithm>

#include "zubrik/assert.hpp"

namespace nrv_dsp::ringbuffer {

Ringbuf::Ringbuf(std::size_t capacity)
    : storage_(std::make_unique_for_overwrite<float[]>(capacity)), capacity_(capacity) {
  NRV_ASSERT(capacity >= 1, "a ring buffer needs at least one slot");
}

std::size_t Ringbuf::push(std::span<const float> samples) {
  const std::size_t count = std::min(samples.size(), vacant());
  // Slots are the index modulo the capacity, while the index itself wraps at twice that. With
  // capacity 4, read_ 1 and write_ 3, pushing two samples fills slots 3 and 0 and leaves write_ at
  // 5: occupied() is then 4, although both indices map to slot 1.
  const std::size_t start = write_ % capacity_;
  const std::size_t first = std::min(count, capacity_ - start);
  std::copy_n(samples.data(), first, storage_.get() + start);
  std::copy_n(samples.data() + first, count - first, storage_.get());
  write_ = (write_ + count) % (2 * capacity_);
  return count;
}

std::size_t Ringbuf::pop(std::span<float> out) {
  const std::size_t count = std::min(out.size(), occupied());
  const std::size_t start = read_ % capacity_;
  const std::size_t first = std::min(count, capacity_ - start);
  std::copy_n(storage_.get() + start, first, out.data());
  std::copy_n(storage_.get(), count - first, out.data() + first);
  read_ = (read_ + count) % (2 * capacity_);
  return count;
}

void PlanarRingbuf::configure(std::uint16_t channels, std::size_t frame_capacity, std::size_t latency) {
  // Keeps at least one slot vacant after the zeros are in.
  NRV_ASSERT_EXPR(latency < frame_capacity);
  rings_.clear();
  rings_.reserve(channels);
  for (std::uint16_t c = 0; c < channels; ++c) rings_.emplace_back(frame_capacity);
  latency_ = latency;
  fill_latency();
}

void PlanarRingbuf::reset() {
  // Clearing only moves the read index up to the write index, so the zeros go in from wherever
  // writing had stopped.
  for (Ringbuf& ring : rings_) ring.clear();
  fill_latency();
}

void PlanarRingbuf::fill_latency() {
  constexpr float zero[1] = {0.0f};
  for (Ringbuf& ring : rings_) {
    for (std::size_t i = 0; i < latency_; ++i) {
      NRV_ASSERT(ring.push(zero) == 1, "Ringbuf should be large enough!");
    }
  }
}

std::size_t PlanarRingbuf::occupied_frames() const { return ring(0).occupied(); }

const Ringbuf& PlanarRingbuf::ring(std::size_t c) const {
  NRV_ASSERT(!rings_.empty(), "ring set without channels");
  NRV_ASSERT(c < rings_.size(), "ring %zu of a set of %zu", c, rings_.size());
  return rings_[c];
}

namespace {

// Applies move(ring c, channel c) for the channels that block and rings share; true when every
// move covered the block's frame count.
template <typename Move>
bool move_channels(std::vector<Ringbuf>& rings, const block::PlanarBlock& block, Move move) {
  const std::size_t channels = std::min<std::size_t>(block.num_channels(), rings.size());
  bool whole = true;
  // The &= does not short-circuit: after one ring falls short the remaining channels still move,
  // and nothing already moved is undone. With no shared channels the result is true.
  for (std::size_t c = 0; c < channels; ++c) whole &= move(rings[c], block.channel(c)) == block.num_frames();
  return whole;
}

}  // namespace

bool PlanarRingbuf::push_block(const block::PlanarBlock& block) {
  return move_channels(rings_, block, [](Ringbuf& ring, std::span<float> samples) { return ring.push(samples); });
}

bool PlanarRingbuf::pop_block(const block::PlanarBlock& block) {
  return move_channels(rings_, block, [](Ringbuf& ring, std::span<float> samples) { return ring.pop(samples); });
}

}  // namespace nrv_dsp::ringbuffer
