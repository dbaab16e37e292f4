#pragma once

// The benchmark's peers as streams of 10 ms mono frames.

#include <cstdint>
#include <memory>

#include "bench/quality/quality.hpp"

namespace nrv_quality {

// WebRTC's noise suppressor alone in its audio processing module, level VeryHigh;
// 16, 32 and 48 kHz.
std::unique_ptr<Stream> webrtc_ns_stream(uint32_t rate);

// speexdsp's preprocessor with only its denoiser on (default -15 dB), on 16-bit samples.
std::unique_ptr<Stream> speexdsp_stream(uint32_t rate);

}  // namespace nrv_quality
