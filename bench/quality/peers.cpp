/*
 * Puts three other noise suppressors behind the Stream interface, each working in place on 10 ms
 * mono frames, so that the benchmark drives them exactly as it drives the embedded models. WebRTC
 * and speexdsp are called within the process. RNNoise runs in node child processes reached over
 * pipes, with a resampler around it for 16 kHz streams. The streams of one RNNoise factory share a
 * pool: a stream takes a process when it is built, resets its state, and hands it back when
 * destroyed if its last call completed. Failures of WebRTC or node surface as exceptions.
 */
#include "bench/quality/peers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <speex/speex_preprocess.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

// Handed to posix_spawnp so that node inherits this program's environment.
extern char** environ;

namespace nrv_quality {

namespace {

class WebrtcNs final : public Stream {
 public:
  explicit WebrtcNs(uint32_t rate) : apm_(webrtc::AudioProcessing::Create()), config_(static_cast<int>(rate), 1) {
    if (rate != 16000 && rate != 32000 && rate != 48000) throw std::runtime_error("WebRTC NS: unsupported rate");
    // Both calls report failure by a nonzero code. Checking them keeps an audio path with the
    // suppressor off from being scored as a peer.
    if (apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh) != 0 ||
        apm_->noise_suppression()->Enable(true) != 0) {
      throw std::runtime_error("WebRTC NS: cannot enable");
    }
  }

  void process(std::span<float> frame) override {
    // The API takes an array of channel pointers; the address of this one pointer is a one-channel
    // array. Giving it as source and destination overwrites the frame. The configuration implies
    // 10 ms, so the frame must hold rate / 100 samples.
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
  // The frame length is fixed here, 160 samples at 16 kHz and 480 at 48 kHz. pcm_ has the same
  // size, so process must not be given a longer frame.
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
      // The upper limit is one step below 1.0 because 1.0 * 32768 does not fit in 16 bits. Full
      // scale becomes 32767, -1.0 becomes -32768 and 0.5 becomes 16384.
      pcm_[i] = static_cast<spx_int16_t>(std::lround(std::clamp(frame[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    }
    speex_preprocess_run(state_, pcm_.data());
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(pcm_[i]) / 32768.0f;
  }

 private:
  SpeexPreprocessState* state_;
  std::vector<spx_int16_t> pcm_;
};

// Between 16 and 48 kHz: a Blackman-windowed sinc low-pass at 7 kHz, 48 taps per phase.
class Resampler3 {
 public:
  // 144 taps at 48 kHz. Each of the three phases uses every third one, 48 in all.
  static constexpr std::size_t kFactor = 3, kTaps = 48 * kFactor;

  // One filter serves both directions, but the histories differ: 48 samples at 16 kHz for up, 144
  // samples at 48 kHz for down. Both start at zero and carry over from frame to frame, so each
  // stream needs its own object.
  Resampler3() : taps_(kTaps), low_(kTaps / kFactor, 0.0f), high_(kTaps, 0.0f) {
    // The centre is 71.5, between two taps, so t is never 0 while kTaps is even. The test for 0
    // below matters only for an odd length.
    const double centre = (kTaps - 1) / 2.0, cutoff = 7000.0 / 48000.0, pi = std::numbers::pi;
    double sum = 0.0;
    for (std::size_t i = 0; i < kTaps; ++i) {
      const double t = static_cast<double>(i) - centre, x = 2.0 * pi * static_cast<double>(i) / (kTaps - 1);
      const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * t) / (pi * t);
      taps_[i] = sinc * (0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x));
      sum += taps_[i];
    }
    // Makes the taps sum to 1, so a constant signal passes down at its own level.
    for (double& h : taps_) h /= sum;
  }

  // Computes what filtering the input with two zeros after each sample would give, skipping the
  // products with zeros. Needs out to be three times as long as in: 160 samples become 480.
  void up(std::span<const float> in, std::span<float> out) {
    for (std::size_t m = 0; m < in.size(); ++m) {
      push(low_, in[m]);
      for (std::size_t p = 0; p < kFactor; ++p) {
        double acc = 0.0;
        for (std::size_t k = 0; k < low_.size(); ++k) acc += taps_[p + kFactor * k] * low_[k];
        // Each phase holds about a third of the filter's total weight, and the factor of 3
        // restores the level.
        out[kFactor * m + p] = static_cast<float>(kFactor * acc);
      }
    }
  }

  // Takes in three samples for each one it makes and filters only at the samples it keeps. Up and
  // down together delay the signal by 141 samples at 48 kHz, which is 47 at 16 kHz; the measured
  // latency of the peer includes this.
  void down(std::span<const float> in, std::span<float> out) {
    for (std::size_t m = 0; m < out.size(); ++m) {
      for (std::size_t p = 0; p < kFactor; ++p) push(high_, in[kFactor * m + p]);
      double acc = 0.0;
      for (std::size_t i = 0; i < kTaps; ++i) acc += taps_[i] * high_[i];
      out[m] = static_cast<float>(acc);
    }
  }

 private:
  // Newest first.
  static void push(std::vector<float>& line, float v) {
    // Source and destination overlap by all but one sample, so the copy must run from the end; a
    // forward copy would smear the first value along the line.
    std::copy_backward(line.begin(), line.end() - 1, line.end());
    line[0] = v;
  }

  std::vector<double> taps_;
  std::vector<float> low_, high_;
};

// A node process running rnnoise.mjs, spoken to over pipes.
class NodeProcess {
 public:
  // The close-on-exec flag keeps these pipe ends out of other children; dup2 clears it on the
  // child's own stdin and stdout. If a later node inherited this one's write end, closing it here
  // would not signal end of input, and the destructor would wait forever.
  NodeProcess(const std::string& script, const std::string& modules) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("RNNoise: no pipe");
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]), close(to_child[1]);
      throw std::runtime_error("RNNoise: no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // argv needs writable characters, so local strings hold the arguments until the spawn returns.
    std::string node = "node", script_arg = script, modules_arg = modules;
    char* argv[] = {node.data(), script_arg.data(), modules_arg.data(), nullptr};
    const int error = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. Holding on to from_child[1] would keep read from ever
    // seeing end of file after node exits.
    close(to_child[0]), close(from_child[1]);
    to_ = to_child[1], from_ = from_child[0];
    // posix_spawnp returns the error number itself, so strerror gets it and not errno. The
    // destructor does not run after a throwing constructor, hence the closes here.
    if (error != 0) {
      close(to_), close(from_);
      throw std::runtime_error(std::string("RNNoise: cannot start node: ") + std::strerror(error));
    }
  }
  ~NodeProcess() {
    close(to_), close(from_);  // end of input ends it
    // Reaps the child, and blocks until node has exited.
    waitpid(pid_, nullptr, 0);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // A count of 0 with no samples asks for a reset. No reply is read, so the script must not send
  // one, or its bytes would be taken for audio.
  void fresh_state() { send(0, {}); }

  // In place: 48 kHz samples, a whole number of 480-sample frames.
  void run(std::span<float> samples) {
    // The whole request goes out before any reply is read, and the reply must hold as many bytes
    // as the samples sent.
    send(static_cast<uint32_t>(samples.size()), samples);
    auto* at = reinterpret_cast<char*>(samples.data());
    for (std::size_t left = samples.size_bytes(); left > 0;) {
      const ssize_t got = read(from_, at, left);
      // A pipe may deliver part of a reply, so reading goes on until all bytes are in. A return of
      // 0 means node closed its output; an interrupted call is tried again.
      if (got <= 0 && !(got < 0 && errno == EINTR)) throw std::runtime_error("RNNoise: node stopped answering");
      if (got > 0) at += got, left -= static_cast<std::size_t>(got);
    }
  }

 private:
  void send(uint32_t count, std::span<const float> samples) {
    // Count and samples go out as one message in the machine's own byte order: a 480-sample frame
    // makes 4 + 1920 = 1924 bytes.
    std::vector<char> message(sizeof count + samples.size_bytes());
    std::memcpy(message.data(), &count, sizeof count);
    if (!samples.empty()) std::memcpy(message.data() + sizeof count, samples.data(), samples.size_bytes());
    for (std::size_t done = 0; done < message.size();) {
      const ssize_t put = write(to_, message.data() + done, message.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw std::runtime_error("RNNoise: node stopped reading");
      done += static_cast<std::size_t>(put);
    }
  }

  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
};

// Starting node and compiling the module takes far longer than a clip.
class NodePool {
 public:
  NodePool(std::string script, std::string modules) : script_(std::move(script)), modules_(std::move(modules)) {}

  // Hands out the process returned last, or starts one if none is idle. The start happens after
  // the lock is released, so other threads are not held up by it. The pool thus grows to the
  // number of streams alive at once.
  std::unique_ptr<NodeProcess> take() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<NodeProcess> node = std::move(idle_.back());
        idle_.pop_back();
        return node;
      }
    }
    return std::make_unique<NodeProcess>(script_, modules_);
  }

  void give(std::unique_ptr<NodeProcess> node) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(node));
  }

 private:
  std::string script_, modules_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<NodeProcess>> idle_;
};

class Rnnoise final : public Stream {
 public:
  Rnnoise(std::shared_ptr<NodePool> pool, uint32_t rate) : pool_(std::move(pool)), rate_(rate) {
    if (rate != 48000 && rate * Resampler3::kFactor != 48000) throw std::runtime_error("RNNoise: unsupported rate");
    node_ = pool_->take();
    // A reused process still holds the state of its last stream. If this throws, the stream's
    // destructor does not run and the process is ended, not pooled.
    node_->fresh_state();
    wide_.resize(48000 / 100);
  }
  ~Rnnoise() override {
    // A process that failed mid-call may hold half a reply.
    if (whole_) pool_->give(std::move(node_));
  }
  Rnnoise(const Rnnoise&) = delete;
  Rnnoise& operator=(const Rnnoise&) = delete;

  void process(std::span<float> frame) override {
    // Stays false if anything below throws, which tells the destructor not to pool the process.
    whole_ = false;
    if (rate_ == 48000) {
      node_->run(frame);
    } else {
      resampler_.up(frame, wide_);
      node_->run(wide_);
      resampler_.down(wide_, frame);
    }
    whole_ = true;
  }

 private:
  std::shared_ptr<NodePool> pool_;
  uint32_t rate_;
  std::unique_ptr<NodeProcess> node_;
  Resampler3 resampler_;
  std::vector<float> wide_;
  bool whole_ = true;
};

}  // namespace

std::unique_ptr<Stream> webrtc_ns_stream(uint32_t rate) { return std::make_unique<WebrtcNs>(rate); }

std::unique_ptr<Stream> speexdsp_stream(uint32_t rate) { return std::make_unique<Speexdsp>(rate); }

StreamFactory rnnoise_factory(const std::string& script, const std::string& modules_dir) {
  // A node that died must fail a call, not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  // Owned by the factory and by each stream it made, so a stream can still return its process
  // after the factory is gone.
  auto pool = std::make_shared<NodePool>(script, modules_dir);
  return [pool](uint32_t rate) { return std::make_unique<Rnnoise>(pool, rate); };
}

}  // namespace nrv_quality
