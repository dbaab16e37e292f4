/*
 * Delays a block in place: it is pushed whole into the ring before the pop overwrites it with
 * earlier samples.
 */
#include "nrv-dsp/processors/delay.hpp"

#include "zubrik/assert.hpp"

namespace nrv_dsp::processors::delay {

void Delay::process(const block::PlanarBlock& block) {
  NRV_ASSERT(rb_.push_block(block), "assertion failed: self.rb.push_block(block)");
  NRV_ASSERT(rb_.pop_block(block), "assertion failed: self.rb.pop_block(block)");
}

}  // namespace nrv_dsp::processors::delay
