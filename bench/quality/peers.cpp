#include "bench/quality/peers.hpp"

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace nrv_quality {

namespace {

class WebrtcNs final : public Stream {
 public:
  explicit WebrtcNs(uint32_t rate) : apm_(webrtc::AudioProcessing::Create()), config_(static_cast<int>(rate), 1) {
    if (rate != 16000 && rate != 32000 && rate != 48000) throw std::runtime_error("WebRTC NS: unsupported rate");
    if (apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh) != 0 ||
        apm_->noise_suppression()->Enable(true) != 0) {
      throw std::runtime_error("WebRTC NS: cannot enable");
    }
  }

  void process(std::span<float> frame) override {
    float* channel = frame.data();
    const int code = apm_->ProcessStream(&channel, config_, config_, &channel);
    if (code != webrtc::AudioProcessing::kNoError) throw std::runtime_error("WebRTC NS: error " + std::to_string(code));
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_;
};

class Speexdsp final : public Stream {
 public:
  explicit Speexdsp(uint32_t rate)
      : state_(speex_preprocess_state_init(static_cast<int>(rate / 100), static_cast<int>(rate))), pcm_(rate / 100) {
    int on = 1;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  }
  ~Speexdsp() override { speex_preprocess_state_destroy(state_); }
  Speexdsp(const Speexdsp&) = delete;
  Speexdsp& operator=(const Speexdsp&) = delete;

  void process(std::span<float> frame) override {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      pcm_[i] = static_cast<spx_int16_t>(std::lround(std::clamp(frame[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    }
    speex_preprocess_run(state_, pcm_.data());
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(pcm_[i]) / 32768.0f;
  }

 private:
  SpeexPreprocessState* state_;
  std::vector<spx_int16_t> pcm_;
};

}  // namespace

std::unique_ptr<Stream> webrtc_ns_stream(uint32_t rate) { return std::make_unique<WebrtcNs>(rate); }

std::unique_ptr<Stream> speexdsp_stream(uint32_t rate) { return std::make_unique<Speexdsp>(rate); }

}  // namespace nrv_quality
