#pragma once

// Speech quality through the host's interface: mixture sets written by
// mixtures.py, the embedded models driven through the shared library's
// exported functions in 10 ms frames, and SI-SDR scoring aligned by a fixed
// latency. Shared by the quality benchmark and the quality test.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nrv_quality {

// Scale-invariant SDR in dB of an aligned estimate against its reference,
// means removed (the training validation's measure).
double si_sdr(std::span<const float> estimate, std::span<const float> reference);

// Mean power in dB (dBFS at full scale 1), never below kLevelFloorDb, so that
// digital silence counts as very quiet rather than minus infinity.
constexpr double kLevelFloorDb = -120.0;
double level_db(std::span<const float> x);

// Noise alone is judged after it has had this long to settle.
constexpr double kNoiseSettleSeconds = 1.0;
// Speech opening a stream is judged over this long, against the same speech after as much silence.
constexpr double kOnsetSeconds = 0.5;

struct Clip {
  std::string label;         // noise type, or what the clip holds
  double db = 0.0;           // a mixture's SNR, or the level (dBFS) of speech or noise alone
  std::vector<float> noisy;  // what is fed in
  std::vector<float> clean;  // its speech; empty in a set of noise alone
};

struct MixtureSet {
  uint32_t rate = 0;
  std::vector<Clip> clips;
};

// Reads DIR/index.tsv, noisy.f32 and clean.f32 (absent for noise alone); throws on
// a missing or inconsistent set, or when the writer's SI-SDR of a mixture disagrees with ours.
MixtureSet read_set(const std::string& dir);

// One audio stream with its own state, fed 10 ms mono frames in place.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void process(std::span<float> frame) = 0;
};

// A fresh stream for each clip, at the set's rate.
using StreamFactory = std::function<std::unique_ptr<Stream>(uint32_t rate)>;

struct Model {
  const char* name;
  int32_t id;  // the EnhancerModel value on the wire
  const char* manifest;
  uint32_t native_rate;
};
std::span<const Model> embedded_models();

// An Enhancer made and called through the exported functions as a host does;
// throws with the library's text when it refuses the settings or a frame.
std::unique_ptr<Stream> library_stream(int32_t model, uint32_t rate);

// The model's delay in samples at this rate with 10 ms calls, from its
// manifest (look-ahead hops plus the transform's hop, plus ring buffering).
std::size_t model_latency(const Model& model, uint32_t rate, const std::string& models_dir);

// The clip through a fresh stream, followed by `latency` samples of zeros,
// and the output advanced by `latency`: aligned with the clip, as long as it.
std::vector<float> run_aligned(const StreamFactory& factory, uint32_t rate, std::span<const float> clip,
                               std::size_t latency);

// The lag in [0, max_lag] at which output best matches input (normalised
// cross-correlation), for systems whose delay is not published.
std::size_t best_lag(std::span<const float> output, std::span<const float> input, std::size_t max_lag);

struct ClipScore {
  double input_db = 0.0;   // the mixture
  double output_db = 0.0;  // the processed mixture
  double clean_db = 0.0;   // clean speech passed through
  bool finite = true;      // every output sample of both runs
};

// Every clip scored, `jobs` clips at a time.
std::vector<ClipScore> score_set(const MixtureSet& set, const StreamFactory& factory, std::size_t latency,
                                 unsigned jobs);

// One value per clip, `jobs` clips at a time.
std::vector<double> measure_set(const MixtureSet& set, unsigned jobs,
                                const std::function<double(const Clip&)>& measure);

// The level (dB) of what a fresh stream leaves of noise fed alone, relative to
// the noise, both after kNoiseSettleSeconds.
double noise_left_db(const StreamFactory& factory, uint32_t rate, std::span<const float> noise, std::size_t latency);

// How much lower (dB) the first kOnsetSeconds of output are when speech opens
// a fresh stream than when the same speech follows kOnsetSeconds of silence.
double onset_loss_db(const StreamFactory& factory, uint32_t rate, std::span<const float> speech,
                     std::size_t latency);

// The largest magnitude out of a fresh stream fed `seconds` of zeros (NaN if any is not finite).
float silence_peak(const StreamFactory& factory, uint32_t rate, double seconds);

}  // namespace nrv_quality
