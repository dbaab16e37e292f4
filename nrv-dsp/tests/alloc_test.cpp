// The per-hop path allocates nothing: the counter watches the allocator while
// a stage runs.

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nrv-dsp/block_tools.hpp"
#include "nrv-dsp/processors/delay.hpp"
#include "nrv-dsp/processors/vad.hpp"
#include "nrv-dsp/ringbuffer/local.hpp"
#include "nrv-dsp/stft/fft.hpp"
#include "nrv-dsp/stft/stft.hpp"
#include "zubrik/tests/support/alloc_counter.hpp"

namespace {

using zubrik::testing::allocations_in;

// The count of exactly 1 shows that the counter reacts to an allocation, which gives the zeros
// expected by the later tests their meaning.
TEST(Allocations, CountingSeesAnAllocation) {
  // Calling malloc through a volatile pointer stops the compiler from recognising the malloc and
  // free pair and removing it, which would leave nothing to count.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  void* block = nullptr;
  EXPECT_EQ(allocations_in([&] { block = allocate(16); }), 1u);
  std::free(block);
}

// The parameter is the input rate in Hz; the model's rate and bin count are looped over inside the
// test.
class StftAllocations : public testing::TestWithParam<std::uint32_t> {};

// The transform and its buffers are built before the counted lambda, so their own allocations stay
// out of the count. Three hops also cover calls that start from state left by earlier ones.
TEST_P(StftAllocations, ForwardAndInverseAllocateNothing) {
  for (const auto& [model_rate, bins] : {std::pair{16000u, std::size_t{161}}, std::pair{48000u, std::size_t{481}}}) {
    nrv_dsp::stft::Stft stft(GetParam(), model_rate, bins);
    std::vector<float> hop(stft.hop_len(), 0.25f), out(stft.hop_len());
    std::vector<std::complex<float>> spectrum(bins);
    EXPECT_EQ(allocations_in([&] {
                for (int i = 0; i < 3; ++i) {
                  stft.forward(hop, spectrum);
                  stft.inverse(spectrum, out);
                }
              }),
              0u)
        << "FFT length " << 2 * stft.hop_len();
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, StftAllocations, testing::Values(8000u, 16000u, 22050u, 44100u, 48000u, 96000u));

// Half-lengths 97, 221 = 13 x 17, 441 = 3^2 x 7^2 and 1999 take the chirp-z path; 480 does not.
TEST(Allocations, RealFftAtAnyEvenLength) {
  for (const std::size_t len : {194u, 442u, 882u, 960u, 3998u}) {
    nrv_dsp::stft::RealFft fft(len);
    std::vector<float> time(len, 0.5f);
    std::vector<std::complex<float>> bins(len / 2 + 1);
    // Both directions run inside one count, on buffers sized beforehand to len samples and len / 2
    // + 1 bins.
    EXPECT_EQ(allocations_in([&] {
                fft.forward(time, bins);
                fft.inverse(bins, time);
              }),
              0u)
        << "FFT length " << len;
  }
}

TEST(Allocations, RingsDelayBlockToolsAndVadRunInPlace) {
  constexpr std::size_t hop = 480;
  std::vector<float> a(hop, 0.5f), b(hop, -0.5f), m(hop);
  float* channels[] = {a.data(), b.data()};
  float* mono_channel[] = {m.data()};
  const nrv_dsp::block::PlanarBlock block(channels, 2, hop);
  const nrv_dsp::block::PlanarBlock mono(mono_channel, 1, hop);

  nrv_dsp::ringbuffer::PlanarRingbuf rings;
  // Each ring holds 960 frames and starts with 100. A push of 480 brings it to 580 and the pop
  // returns it to 100, so both calls succeed on every pass.
  rings.configure(2, 2 * hop, 100);
  nrv_dsp::processors::delay::Delay delay;
  delay.configure(2, 2880, 1440);
  nrv_dsp::processors::vad::VadProcessor vad(48000, hop);

  EXPECT_EQ(allocations_in([&] {
              for (int i = 0; i < 3; ++i) {
                vad.configure(0.2f, 0.03f, 6.0f);
                ASSERT_TRUE(rings.push_block(block));
                ASSERT_TRUE(rings.pop_block(block));
                // The mono view shares storage with m, so the downmix must come before the two
                // calls that read it: process_frame and the wet/dry mix.
                nrv_dsp::block_tools::downmix_to_mono(block, mono);
                delay.process(block);
                vad.process_frame(m);
                nrv_dsp::block_tools::mix_wet_dry(mono, block, 0.5f);
                nrv_dsp::block::apply_gain(block, 0.9f);
              }
              rings.reset();
              // Changing the rate and hop after frames have been processed must not allocate
              // either.
              vad.set_timing(44100, 441);
            }),
            0u);
}

}  // namespace
