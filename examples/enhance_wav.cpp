// Enhances a WAV file through the library's exported C interface, in 10 ms
// frames at the file's own rate and channel count, and prints the speech
// segments that process_with_vad reports and a summary line with the real-time
// factor. On a terminal, stderr shows a one-line progress indicator.
//
//   enhance_wav [--model wendrel-l|tobrin-s|tobrin-l] [--vad-sensitivity S] INPUT.wav OUTPUT.wav

#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins-norvane-bind/host_encoding.hpp"

namespace host = plugins_norvane_bind::host;

namespace {

// The text of a failed call; the status buffer goes back to the library.
std::string failure_text(CallStatus& status) {
  const ByteBuffer& buffer = status.error_buffer;
  std::string text(reinterpret_cast<const char*>(buffer.data), buffer.len);
  if (status.code == CALL_STATUS_ERROR && text.size() >= 8) text = text.substr(8);  // variant and length
  ffi_plugins_norvane_bind_bytebuffer_free(buffer, nullptr);
  return text;
}

constexpr const char* USAGE =
    "usage: %s [--model wendrel-l|tobrin-s|tobrin-l] [--vad-sensitivity S] INPUT.wav OUTPUT.wav\n"
    "\n"
    "Enhances INPUT.wav in 10 ms frames and writes OUTPUT.wav (32-bit float).\n"
    "  --model            wendrel-l (16 kHz), tobrin-s or tobrin-l (48 kHz); tobrin-l if not given\n"
    "  --vad-sensitivity  the speech detector's threshold on a hop's energy is 10^-S (1 to 15).\n"
    "                     Use 2 for recorded speech: the core's default, 6, is so low that\n"
    "                     any steady background the model leaves counts as speech.\n"
    "Prints the speech segments the detector reports, then a summary line with\n"
    "the real-time factor (processing time / audio duration).\n";

struct Options {
  int32_t model = 3;
  std::optional<float> sensitivity;
  const char* input = nullptr;
  const char* output = nullptr;
  bool help = false;
};

// Redrawn in place on a terminal, at most a few times a second so that
// writing it never costs more than the enhancement.
class Progress {
 public:
  Progress(sf_count_t total_frames, uint32_t rate)
      : enabled_(isatty(STDERR_FILENO) != 0), total_(total_frames), rate_(rate) {}

  void update(size_t done, std::chrono::steady_clock::time_point now) {
    if (!enabled_ || now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    draw(done);
  }

  // Takes the line off the terminal so that a segment printed next starts clean.
  void clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
    last_ = {};  // back at the next update
  }

  void finish(size_t done) {
    if (!enabled_) return;
    draw(done);
    std::fputc('\n', stderr);
  }

 private:
  void draw(size_t done) {
    drawn_ = true;
    const double seconds = static_cast<double>(done) / rate_;
    if (total_ > 0) {
      const double percent = 100.0 * static_cast<double>(done) / static_cast<double>(total_);
      std::fprintf(stderr, "\r%5.1f%%  %.2f s of %.2f s", std::min(percent, 100.0), seconds,
                   static_cast<double>(total_) / rate_);
    } else {
      std::fprintf(stderr, "\r%.2f s", seconds);  // a stream of unknown length
    }
    std::fflush(stderr);
  }

  bool enabled_;
  sf_count_t total_;
  uint32_t rate_;
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return true;
    }
    if (arg == "--model" && i + 1 < argc) {
      const std::string_view name = argv[++i];
      if (name == "wendrel-l") {
        options.model = 1;
      } else if (name == "tobrin-s") {
        options.model = 2;
      } else if (name == "tobrin-l") {
        options.model = 3;
      } else {
        return false;
      }
    } else if (arg == "--vad-sensitivity" && i + 1 < argc) {
      options.sensitivity = std::strtof(argv[++i], nullptr);
    } else if (options.input == nullptr) {
      options.input = argv[i];
    } else if (options.output == nullptr) {
      options.output = argv[i];
    } else {
      return false;
    }
  }
  return options.output != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, USAGE, argv[0]);
    return 2;
  }
  if (options.help) {
    std::printf(USAGE, argv[0]);
    return 0;
  }

  SF_INFO info{};
  SNDFILE* in = sf_open(options.input, SFM_READ, &info);
  if (in == nullptr) {
    std::fprintf(stderr, "cannot read %s: %s\n", options.input, sf_strerror(nullptr));
    return 1;
  }
  const auto channels = static_cast<size_t>(info.channels);
  const auto rate = static_cast<uint32_t>(info.samplerate);
  const size_t frames_per_call = rate / 100;  // 10 ms

  // VAD hold and minimum duration keep the core's defaults.
  const std::vector<uint8_t> settings =
      host::settings_record(rate, static_cast<uint16_t>(channels), static_cast<uint32_t>(frames_per_call),
                            options.model, std::nullopt, options.sensitivity);

  CallStatus status{};
  const uint64_t enhancer = bind_plugins_norvane_bind_fn_constructor_enhancer_new(host::library_buffer(settings), &status);
  if (status.code != CALL_STATUS_SUCCESS) {
    std::fprintf(stderr, "cannot create the enhancer: %s\n", failure_text(status).c_str());
    sf_close(in);
    return 1;
  }

  SF_INFO out_info = info;
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* out = sf_open(options.output, SFM_WRITE, &out_info);
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s: %s\n", options.output, sf_strerror(nullptr));
    sf_close(in);
    bind_plugins_norvane_bind_fn_free_enhancer(enhancer, &status);
    return 1;
  }

  std::vector<float> frame(frames_per_call * channels);
  bool in_speech = false;
  double speech_start = 0.0;
  size_t position = 0;  // frames read so far
  int exit_code = 0;
  std::printf("speech segments (%s, %u Hz, %zu channel%s):\n", options.input, rate, channels,
              channels == 1 ? "" : "s");
  Progress progress(info.frames, rate);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const sf_count_t got = sf_readf_float(in, frame.data(), static_cast<sf_count_t>(frames_per_call));
    if (got <= 0) break;
    std::fill(frame.begin() + got * static_cast<sf_count_t>(channels), frame.end(), 0.0f);  // pad the last frame

    const std::vector<uint8_t> record = host::frame_record(frame.data(), frame.size());
    status = CallStatus{};
    // Each method call takes over one reference, so hand it a clone.
    const uint64_t reference = bind_plugins_norvane_bind_fn_clone_enhancer(enhancer, &status);
    const bool speech =
        bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(reference, host::library_buffer(record), &status) != 0;
    if (status.code != CALL_STATUS_SUCCESS) {
      std::fprintf(stderr, "processing failed: %s\n", failure_text(status).c_str());
      exit_code = 1;
      break;
    }
    sf_writef_float(out, frame.data(), got);

    const double time = static_cast<double>(position) / rate;
    if (speech && !in_speech) speech_start = time;
    if (!speech && in_speech) {
      progress.clear();
      std::printf("  %7.2f s - %7.2f s\n", speech_start, time);
      std::fflush(stdout);
    }
    in_speech = speech;
    position += static_cast<size_t>(got);
    progress.update(position, std::chrono::steady_clock::now());
  }
  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  progress.finish(position);
  if (in_speech) std::printf("  %7.2f s - %7.2f s\n", speech_start, static_cast<double>(position) / rate);

  sf_close(out);
  sf_close(in);
  bind_plugins_norvane_bind_fn_free_enhancer(enhancer, &status);
  if (exit_code == 0) {
    const double audio = static_cast<double>(position) / rate;
    std::printf("wrote %s\n", options.output);
    // The real-time factor is wall time (reading, enhancing, writing) over audio time.
    std::printf("summary: %zu frames, %.3f s of audio, %.3f s taken, real-time factor %.4f\n", position, audio, taken,
                audio > 0.0 ? taken / audio : 0.0);
  }
  return exit_code;
}
