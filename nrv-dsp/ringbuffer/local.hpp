#pragma once

// Single-reader, single-writer sample queues of fixed capacity, one per
// channel. Nothing allocates after construction or configure().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nrv-dsp/block.hpp"

namespace nrv_dsp::ringbuffer {

// FIFO of f32 samples. Indices run modulo twice the capacity, which tells a
// full ring from an empty one without a spare slot.
class Ringbuf {
 public:
  explicit Ringbuf(std::size_t capacity);

  // Stores min(samples.size(), vacant()) samples in order; returns how many.
  std::size_t push(std::span<const float> samples);
  // Moves min(out.size(), occupied()) samples, oldest first, to the start of out; returns how many.
  std::size_t pop(std::span<float> out);
  // Discards every held sample.
  void clear() { read_ = write_; }

  std::size_t occupied() const { return (2 * capacity_ + write_ - read_) % (2 * capacity_); }
  std::size_t vacant() const { return capacity_ - occupied(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t read_index() const { return read_; }
  std::size_t write_index() const { return write_; }

 private:
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::unique_ptr<float[]> storage_;  // only slots that were written are ever read
  std::size_t capacity_;
};

// One ring per channel, all of one capacity, each starting with `latency` zeros.
class PlanarRingbuf {
 public:
  PlanarRingbuf() = default;

  // Replaces every ring: `channels` rings of `frame_capacity` slots, each holding `latency` zeros.
  void configure(std::uint16_t channels, std::size_t frame_capacity, std::size_t latency);
  // Empties every ring and refills it with `latency` zeros.
  void reset();

  // Samples held by the ring of channel 0.
  std::size_t occupied_frames() const;
  // Pushes channel c into ring c for the channels both have; true when every ring took the whole block.
  bool push_block(const block::PlanarBlock& block);
  // Pops ring c into the start of channel c; true when every ring held a whole block.
  bool pop_block(const block::PlanarBlock& block);

  std::size_t num_channels() const { return rings_.size(); }
  std::size_t latency() const { return latency_; }
  const Ringbuf& ring(std::size_t c) const;

 private:
  void fill_latency();

  std::vector<Ringbuf> rings_;
  std::size_t latency_ = 0;
};

}  // namespace nrv_dsp::ringbuffer
