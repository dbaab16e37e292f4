#pragma once

// Delay line over planar blocks: every channel comes out `latency` samples late.

#include <cstddef>
#include <cstdint>

#include "nrv-dsp/block.hpp"
#include "nrv-dsp/ringbuffer/local.hpp"

namespace nrv_dsp::processors::delay {

class Delay {
 public:
  // The ring needs room for a whole block on top of the latency.
  void configure(std::uint16_t channels, std::size_t frame_capacity, std::size_t latency) {
    rb_.configure(channels, frame_capacity, latency);
  }
  // Replaces every channel of the block with the same channel delayed by latency() samples.
  void process(const block::PlanarBlock& block);

  std::size_t latency() const { return rb_.latency(); }
  const ringbuffer::PlanarRingbuf& rb() const { return rb_; }

 private:
  ringbuffer::PlanarRingbuf rb_;
};

}  // namespace nrv_dsp::processors::delay
