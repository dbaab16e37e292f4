/*
 * Reads the clip sets, runs streams over them and computes the figures the benchmark reports. The
 * centre is run_aligned: it builds a new stream, feeds it a padded clip in 10 ms frames and cuts
 * the delay off, so that output and clip can be compared sample by sample. The measures compare
 * such outputs by SI-SDR or by level, and score_set and measure_set spread the clips over threads.
 * The embedded models are reached through the library's exported C functions, with their delay
 * worked out from the manifests.
 */
#include "bench/quality/quality.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "plugins-norvane-bind/host_encoding.hpp"

namespace nrv_quality {

namespace {

// Lower bound for energies before a division or logarithm, so that silence gives a finite number:
// a power of 0 counts as -200 dB.
constexpr double kTiny = 1e-20;

// Opens at the end so that tellg gives the size, then goes back to read. Samples are taken in the
// machine's own float format, and bytes left over after the last whole float are dropped.
std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<float> out(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

// Takes the status's buffer back from the library, with its text.
std::string take_error(CallStatus& status) {
  ByteBuffer& buffer = status.error_buffer;
  // The text is copied first, because the next line gives the memory back.
  std::string text = buffer.len ? std::string(reinterpret_cast<const char*>(buffer.data), buffer.len) : "";
  ffi_plugins_norvane_bind_bytebuffer_free(buffer, nullptr);
  // An EnhancerError carries its variant and length ahead of the text.
  return status.code == CALL_STATUS_ERROR && text.size() >= 8 ? text.substr(8) : text;
}

class LibraryStream final : public Stream {
 public:
  LibraryStream(int32_t model, uint32_t rate) {
    namespace host = plugins_norvane_bind::host;
    CallStatus status{};
    // Settings are the rate, one channel, the 10 ms frame length and the model id. When the
    // library refuses them the constructor throws, so the destructor never frees a handle that was
    // not made.
    handle_ = bind_plugins_norvane_bind_fn_constructor_enhancer_new(
        host::library_buffer(host::settings_record(rate, 1, rate / 100, model)), &status);
    if (status.code != CALL_STATUS_SUCCESS) throw std::runtime_error("enhancer refused: " + take_error(status));
  }
  ~LibraryStream() override {
    CallStatus status{};
    bind_plugins_norvane_bind_fn_free_enhancer(handle_, &status);
  }
  LibraryStream(const LibraryStream&) = delete;
  LibraryStream& operator=(const LibraryStream&) = delete;

  void process(std::span<float> frame) override {
    namespace host = plugins_norvane_bind::host;
    CallStatus status{};
    // The call consumes one reference: it gets a clone, as a generated binding passes it.
    const uint64_t reference = bind_plugins_norvane_bind_fn_clone_enhancer(handle_, &status);
    // The record carries the frame's address and length, and nothing is copied back here: the
    // caller reads the result from the same samples, so the frame must stay alive through the
    // call.
    bind_plugins_norvane_bind_fn_method_enhancer_process(
        reference, host::library_buffer(host::frame_record(frame.data(), frame.size())), &status);
    if (status.code != CALL_STATUS_SUCCESS) throw std::runtime_error("process failed: " + take_error(status));
  }

 private:
  uint64_t handle_ = 0;
};

bool all_finite(std::span<const float> x) {
  return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// fn(i) for every i < n, `jobs` at a time; the first failure stops the rest and is rethrown.
void parallel_for(std::size_t n, unsigned jobs, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i = next++; i < n && !failed; i = next++) {
      try {
        fn(i);
      } catch (...) {
        // exchange lets only one thread store its exception. The caller reads it after the joins,
        // so it needs no lock.
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread works too: 4 jobs mean three new threads, and 0 is
  // treated as 1.
  for (unsigned j = 1; j < std::max(jobs, 1u); ++j) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Removes both means, scales the reference to fit the estimate best, and compares the energy of
// that part with the energy of what is left. A change of gain alone therefore costs nothing, while
// a shift in time does, so inputs must be aligned first.
double si_sdr(std::span<const float> estimate, std::span<const float> reference) {
  if (estimate.size() != reference.size() || estimate.empty()) throw std::invalid_argument("si_sdr: lengths differ");
  const double n = static_cast<double>(estimate.size());
  const double me = std::accumulate(estimate.begin(), estimate.end(), 0.0) / n;
  const double mr = std::accumulate(reference.begin(), reference.end(), 0.0) / n;
  double er = 0.0, rr = 0.0;
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    er += (estimate[i] - me) * (reference[i] - mr);
    rr += (reference[i] - mr) * (reference[i] - mr);
  }
  // The least-squares gain. An estimate at half the reference's level gives 0.5 and leaves no
  // residual.
  const double scale = er / std::max(rr, kTiny);
  double target = 0.0, residual = 0.0;
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    const double t = scale * (reference[i] - mr);
    const double e = (estimate[i] - me) - t;
    target += t * t;
    residual += e * e;
  }
  // A residual with a hundredth of the target's energy gives 20 dB. The lower bounds keep a
  // perfect or a silent estimate finite.
  return 10.0 * std::log10(std::max(target, kTiny) / std::max(residual, kTiny));
}

// Mean power in dB relative to full scale: a constant 0.1 has power 0.01 and gives -20 dB. Empty
// or silent input divides by at least 1 and ends at a finite level no lower than kLevelFloorDb, so
// differences of levels stay finite.
double level_db(std::span<const float> x) {
  double power = 0.0;
  for (float v : x) power += static_cast<double>(v) * v;
  power /= static_cast<double>(std::max<std::size_t>(x.size(), 1));
  return std::max(10.0 * std::log10(std::max(power, kTiny)), kLevelFloorDb);
}

MixtureSet read_set(const std::string& dir) {
  std::ifstream index(dir + "/index.tsv");
  if (!index) throw std::runtime_error("no mixture set in " + dir);
  const std::vector<float> noisy = read_floats(dir + "/noisy.f32");
  // A set without clean.f32 holds noise only. Its clips get an empty clean part, and their last
  // index field must be "-", since there is no SI-SDR to check.
  const bool noise_alone = !std::filesystem::exists(dir + "/clean.f32");
  const std::vector<float> clean = noise_alone ? std::vector<float>{} : read_floats(dir + "/clean.f32");
  if (!noise_alone && noisy.size() != clean.size()) throw std::runtime_error(dir + ": noisy and clean lengths differ");
  MixtureSet set;
  std::string line;
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    // The prefix is seven characters long, so the number starts at index 7. No other comment or
    // blank line is accepted; it would fail as a bad line below.
    if (line.rfind("# rate ", 0) == 0) {
      set.rate = static_cast<uint32_t>(std::stoul(line.substr(7)));
      continue;
    }
    Clip clip;
    std::size_t start = 0, length = 0;
    std::string writer_db;
    // Fields are split at white space, so a label cannot contain a space. Start and length count
    // samples, and their sum is checked because the copies below use them without a further check.
    if (!(fields >> clip.label >> clip.db >> start >> length >> writer_db) || start + length > noisy.size() ||
        (noise_alone && writer_db != "-")) {
      throw std::runtime_error(dir + "/index.tsv: bad line: " + line);
    }
    const auto from = static_cast<std::ptrdiff_t>(start), to = static_cast<std::ptrdiff_t>(start + length);
    clip.noisy.assign(noisy.begin() + from, noisy.begin() + to);
    if (!noise_alone) clip.clean.assign(clean.begin() + from, clean.begin() + to);
    // Two independent implementations of the measure must agree on every mixture.
    if (writer_db != "-" && std::abs(si_sdr(clip.noisy, clip.clean) - std::stod(writer_db)) > 0.01) {
      throw std::runtime_error(dir + ": SI-SDR disagrees with the writer's on: " + line);
    }
    set.clips.push_back(std::move(clip));
  }
  if (set.rate == 0 || set.clips.empty()) throw std::runtime_error(dir + "/index.tsv: no rate or no clips");
  return set;
}

std::span<const Model> embedded_models() {
  // The id is what the library's settings take, and the rate is the one marked with a star. Static
  // storage keeps the returned span valid after the call.
  static constexpr Model kModels[] = {
      {"WendrelL", 1, "wendrel_l.json", 16000},
      {"TobrinS", 2, "tobrin_s.json", 48000},
      {"TobrinL", 3, "tobrin_l.json", 48000},
  };
  return kModels;
}

std::unique_ptr<Stream> library_stream(int32_t model, uint32_t rate) {
  return std::make_unique<LibraryStream>(model, rate);
}

// Works out, in samples at the stream's rate, how far output trails input. The result must match
// the library's buffering, since scoring cuts off exactly this many samples.
std::size_t model_latency(const Model& model, uint32_t rate, const std::string& models_dir) {
  const std::string path = models_dir + "/" + model.manifest;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto field = [&](const char* name) {
    // A plain text search instead of a JSON parser: it takes the first place where the quoted name
    // is directly followed by a colon, skips spaces, and reads an unsigned whole number.
    const std::string key = std::string("\"") + name + "\":";
    std::size_t at = text.find(key);
    if (at != std::string::npos) at = text.find_first_not_of(' ', at + key.size());
    std::size_t value = 0;
    const char* first = at == std::string::npos ? nullptr : text.data() + at;
    if (!first || std::from_chars(first, text.data() + text.size(), value).ec != std::errc{}) {
      throw std::runtime_error(path + ": no " + name);
    }
    return value;
  };
  const std::size_t model_rate = field("sample_rate"), model_hop = field("hop_size"), hops = field("delay_hops");
  // A hop of 512 at 48 kHz would be 170.67 samples at 16 kHz, which has no whole latency, so it is
  // refused.
  if ((model_hop * rate) % model_rate != 0) throw std::runtime_error(path + ": hop is not whole at this rate");
  // The wait on top of the whole hops is hop - gcd(frames, hop). With a hop of 512 and frames of
  // 160 the gcd is 32 and the wait 480; with both at 160 it is 0.
  const std::size_t hop = model_hop * rate / model_rate, frames = rate / 100;
  // Calls shorter than a hop, or out of step with it, wait in the rings.
  return (hops + 1) * hop + (hop - std::gcd(frames, hop));
}

std::vector<float> run_aligned(const StreamFactory& factory, uint32_t rate, std::span<const float> clip,
                               std::size_t latency) {
  const std::size_t frame = rate / 100;
  // Room for the clip and its delay, rounded up to whole frames. A clip of 1000 samples with a
  // latency of 100 and frames of 160 needs 1100 and gets 7 frames, 1120 samples. The zeros at the
  // end push the delayed tail out.
  const std::size_t total = (clip.size() + latency + frame - 1) / frame * frame;
  std::vector<float> buffer(total, 0.0f);
  std::copy(clip.begin(), clip.end(), buffer.begin());
  const std::unique_ptr<Stream> stream = factory(rate);
  for (std::size_t at = 0; at < total; at += frame) stream->process(std::span<float>(buffer).subspan(at, frame));
  // Drops the first latency samples and the padding, so the result is as long as the clip and its
  // sample i belongs to clip[i].
  return {buffer.begin() + static_cast<std::ptrdiff_t>(latency),
          buffer.begin() + static_cast<std::ptrdiff_t>(latency + clip.size())};
}

// Tries each lag from 0 to max_lag and keeps the one with the highest correlation. On equal scores
// the smaller lag stays, so silent output gives 0.
std::size_t best_lag(std::span<const float> output, std::span<const float> input, std::size_t max_lag) {
  std::size_t best = 0;
  double best_score = -1.0;
  for (std::size_t lag = 0; lag <= max_lag && lag < output.size(); ++lag) {
    double xy = 0.0, yy = 0.0;
    for (std::size_t i = 0; i + lag < output.size() && i < input.size(); ++i) {
      xy += static_cast<double>(output[i + lag]) * input[i];
      yy += static_cast<double>(output[i + lag]) * output[i + lag];
    }
    // Dividing by the output's energy over the same stretch keeps a loud passage from winning by
    // its level alone.
    const double score = xy / std::sqrt(std::max(yy, kTiny));
    if (score > best_score) best_score = score, best = lag;
  }
  return best;
}

// Runs each clip twice, as the mixture and as clean speech, each time in a new stream. The set
// must have clean parts, because si_sdr throws on empty input. Each thread writes only its own
// element, so no lock is needed.
std::vector<ClipScore> score_set(const MixtureSet& set, const StreamFactory& factory, std::size_t latency,
                                 unsigned jobs) {
  std::vector<ClipScore> scores(set.clips.size());
  parallel_for(set.clips.size(), jobs, [&](std::size_t i) {
    const Clip& clip = set.clips[i];
    const std::vector<float> out = run_aligned(factory, set.rate, clip.noisy, latency);
    const std::vector<float> passed = run_aligned(factory, set.rate, clip.clean, latency);
    scores[i] = {si_sdr(clip.noisy, clip.clean), si_sdr(out, clip.clean), si_sdr(passed, clip.clean),
                 all_finite(out) && all_finite(passed)};
  });
  return scores;
}

std::vector<double> measure_set(const MixtureSet& set, unsigned jobs,
                                const std::function<double(const Clip&)>& measure) {
  std::vector<double> values(set.clips.size());
  parallel_for(set.clips.size(), jobs, [&](std::size_t i) { values[i] = measure(set.clips[i]); });
  return values;
}

double noise_left_db(const StreamFactory& factory, uint32_t rate, std::span<const float> noise, std::size_t latency) {
  const auto settle = static_cast<std::size_t>(kNoiseSettleSeconds * rate);
  // At least one sample must remain after the settling time, and subspan must not start past the
  // end.
  if (noise.size() <= settle) throw std::invalid_argument("noise_left_db: noise no longer than the settling time");
  const std::vector<float> out = run_aligned(factory, rate, noise, latency);
  // Skips the same stretch in both signals. Output at -50 dB against noise at -20 dB gives -30.
  return level_db(std::span<const float>(out).subspan(settle)) - level_db(noise.subspan(settle));
}

// Runs the same speech twice, once opening the stream and once after a window of silence, and
// compares the level of its first window. Only what a stream loses by starting cold is counted,
// not what it always removes.
double onset_loss_db(const StreamFactory& factory, uint32_t rate, std::span<const float> speech,
                     std::size_t latency) {
  const auto window = static_cast<std::size_t>(kOnsetSeconds * rate);
  std::vector<float> opening(speech.begin(), speech.end());
  // Short speech is padded with zeros so that both runs have a full window to measure.
  opening.resize(std::max(opening.size(), window), 0.0f);
  std::vector<float> later(window, 0.0f);
  later.insert(later.end(), opening.begin(), opening.end());
  const std::vector<float> first = run_aligned(factory, rate, opening, latency);
  const std::vector<float> after = run_aligned(factory, rate, later, latency);
  // Positive when the opening is quieter: -20 dB after silence against -23 dB at the start is a
  // loss of 3 dB.
  return level_db(std::span<const float>(after).subspan(window, window)) -
         level_db(std::span<const float>(first).first(window));
}

float silence_peak(const StreamFactory& factory, uint32_t rate, double seconds) {
  const std::vector<float> zeros(static_cast<std::size_t>(seconds * rate), 0.0f);
  // No latency is taken off, so a click at the very start of the stream counts too.
  const std::vector<float> out = run_aligned(factory, rate, zeros, 0);
  float peak = 0.0f;
  for (float v : out) {
    // Needed before the maximum: std::max(peak, NaN) returns peak, which would hide the bad
    // sample.
    if (!std::isfinite(v)) return NAN;
    peak = std::max(peak, std::abs(v));
  }
  return peak;
}

}  // namespace nrv_quality
