#pragma once

// The benchmark's peers as streams of 10 ms mono frames.

#include <cstdint>
#include <memory>
#include <string>

#include "bench/quality/quality.hpp"

namespace nrv_quality {

// WebRTC's noise suppressor alone in its audio processing module, level VeryHigh;
// 16, 32 and 48 kHz.
std::unique_ptr<Stream> webrtc_ns_stream(uint32_t rate);

// speexdsp's preprocessor with only its denoiser on (default -15 dB), on 16-bit samples.
std::unique_ptr<Stream> speexdsp_stream(uint32_t rate);

// RNNoise's WebAssembly build run by `node script modules_dir` (rnnoise/rnnoise.mjs),
// at 48 kHz in 480-sample frames; 16 kHz streams are resampled to 48 kHz and back.
// Node processes are kept and reused with a fresh state for each stream.
StreamFactory rnnoise_factory(const std::string& script, const std::string& modules_dir);

}  // namespace nrv_quality
