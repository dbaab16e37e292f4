// Speech quality on held-out mixtures: the embedded models through the shared
// library's exported functions, beside WebRTC's noise suppressor and
// speexdsp's denoiser on the same mixtures at the same rate.
//
//   nrv_quality_bench [--data DIR] [--jobs N] [--native-only]
//
// DIR holds one mixture set per rate (16000/, 48000/) from make_mixtures.py.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/quality/peers.hpp"
#include "bench/quality/quality.hpp"

namespace q = nrv_quality;

namespace {

constexpr double kSilenceSeconds = 3.0;
constexpr double kMaxPeerLagSeconds = 0.05;
constexpr std::size_t kLagProbeClips = 2;

struct System {
  std::string name;
  q::StreamFactory factory;
  std::size_t latency = 0;        // samples, the one all scoring uses
  std::string latency_source;     // where it came from
};

struct Summary {
  std::string name;
  uint32_t rate;
  double latency_ms, mean_gain, clean_mean, clean_min;
  float silence_peak;
  std::size_t non_finite;
};

double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return v.empty() ? NAN : s / static_cast<double>(v.size());
}

// Clean clips back to back, for finding a peer's delay.
std::vector<float> lag_probe(const q::MixtureSet& set) {
  std::vector<float> probe;
  for (std::size_t i = 0; i < set.clips.size() && i < kLagProbeClips; ++i) {
    probe.insert(probe.end(), set.clips[i].clean.begin(), set.clips[i].clean.end());
  }
  return probe;
}

std::size_t measured_lag(const System& system, const q::MixtureSet& set) {
  const std::vector<float> probe = lag_probe(set);
  const auto max_lag = static_cast<std::size_t>(kMaxPeerLagSeconds * set.rate);
  const std::vector<float> out = q::run_aligned(system.factory, set.rate, probe, 0);
  return q::best_lag(out, probe, max_lag);
}

std::vector<System> systems_at(const q::MixtureSet& set, bool native_only) {
  std::vector<System> out;
  for (const q::Model& m : q::embedded_models()) {
    if (native_only && m.native_rate != set.rate) continue;
    const int32_t id = m.id;
    System s{std::string(m.name) + (m.native_rate == set.rate ? "*" : ""),
             [id](uint32_t rate) { return q::library_stream(id, rate); },
             q::model_latency(m, set.rate, NRV_MODELS_DIR), "manifest"};
    const std::size_t measured = measured_lag(s, set);
    if (measured != s.latency) s.latency_source = "manifest; measured " + std::to_string(measured) + " differs";
    out.push_back(std::move(s));
  }
  if (set.rate == 16000 || set.rate == 32000 || set.rate == 48000) {
    out.push_back({"WebRTC-NS", q::webrtc_ns_stream, 0, "measured"});
  }
  out.push_back({"speexdsp", q::speexdsp_stream, 0, "measured"});
  for (System& s : out) {
    if (s.latency_source == "measured") s.latency = measured_lag(s, set);
  }
  return out;
}

void print_rule() { std::printf("%s\n", std::string(78, '-').c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::string data = "build/quality-data";
  unsigned jobs = 2;
  bool native_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--jobs" && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--native-only") {
      native_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--data DIR] [--jobs N] [--native-only]\n", argv[0]);
      return 2;
    }
  }

  try {
    std::vector<Summary> summaries;
    bool header = false;
    for (const uint32_t rate : {16000u, 48000u}) {
      const std::string dir = data + "/" + std::to_string(rate);
      if (!std::filesystem::exists(dir + "/index.tsv")) continue;
      const q::MixtureSet set = q::read_set(dir);
      if (set.rate != rate) throw std::runtime_error(dir + ": written for another rate");
      if (!header) {
        std::printf("Speech quality on held-out mixtures: SI-SDR (dB) of the mixture and of the output,\n"
                    "gain = output - mixture; %zu clips of %.1f s per rate, * = the model's native rate.\n",
                    set.clips.size(), static_cast<double>(set.clips[0].clean.size()) / rate);
        print_rule();
        std::printf("%-10s %6s %-12s %5s %6s %9s %9s %8s\n", "system", "rate", "noise", "SNR", "clips", "mixture",
                    "output", "gain");
        header = true;
      }
      for (const System& system : systems_at(set, native_only)) {
        const auto started = std::chrono::steady_clock::now();
        const std::vector<q::ClipScore> scores = q::score_set(set, system.factory, system.latency, jobs);
        const float silence = q::silence_peak(system.factory, rate, kSilenceSeconds);

        // Rows in the order the set lists its noise types and SNRs.
        std::vector<std::pair<std::string, double>> keys;
        std::map<std::pair<std::string, double>, std::vector<std::size_t>> rows;
        std::vector<double> gains, clean;
        std::size_t non_finite = 0;
        for (std::size_t i = 0; i < scores.size(); ++i) {
          const auto key = std::make_pair(set.clips[i].noise, set.clips[i].snr_db);
          if (!rows.count(key)) keys.push_back(key);
          rows[key].push_back(i);
          gains.push_back(scores[i].output_db - scores[i].input_db);
          clean.push_back(scores[i].clean_db);
          non_finite += scores[i].finite ? 0 : 1;
        }
        for (const auto& key : keys) {
          std::vector<double> in, out;
          for (std::size_t i : rows[key]) in.push_back(scores[i].input_db), out.push_back(scores[i].output_db);
          std::printf("%-10s %3u kHz %-12s %5.0f %6zu %9.2f %9.2f %+8.2f\n", system.name.c_str(), rate / 1000,
                      key.first.c_str(), key.second, in.size(), mean(in), mean(out), mean(out) - mean(in));
        }
        std::printf("%-10s %3u kHz %-12s %5s %6zu %9s %9s %+8.2f\n", system.name.c_str(), rate / 1000, "all",
                    "mean", scores.size(), "", "", mean(gains));
        std::printf("%-10s %3u kHz %-12s %5s %6zu %9s %9.2f\n", system.name.c_str(), rate / 1000, "clean speech",
                    "-", scores.size(), "", mean(clean));
        print_rule();
        std::fflush(stdout);
        std::fprintf(stderr, "%s at %u Hz: %.1f s (latency %zu samples, %s)\n", system.name.c_str(), rate,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                     system.latency, system.latency_source.c_str());
        double clean_min = clean.empty() ? NAN : clean[0];
        for (double c : clean) clean_min = std::min(clean_min, c);
        summaries.push_back({system.name, rate, 1000.0 * static_cast<double>(system.latency) / rate, mean(gains),
                             mean(clean), clean_min, silence, non_finite});
      }
    }
    if (summaries.empty()) {
      std::fprintf(stderr, "no mixture sets under %s (run bench/quality/run.sh)\n", data.c_str());
      return 1;
    }

    std::printf("\n%-10s %6s %8s %10s %13s %10s %11s %10s\n", "system", "rate", "latency", "mean gain",
                "clean SI-SDR", "clean min", "silence", "non-finite");
    bool sound = true;
    for (const Summary& s : summaries) {
      const bool silent = s.silence_peak == 0.0f;
      char silence[32];
      if (silent) {
        std::snprintf(silence, sizeof silence, "silent");
      } else if (std::isnan(s.silence_peak)) {
        std::snprintf(silence, sizeof silence, "NON-FINITE");
      } else {
        std::snprintf(silence, sizeof silence, "%.1f dBFS", 20.0 * std::log10(s.silence_peak));
      }
      std::printf("%-10s %3u kHz %5.1f ms %+10.2f %13.2f %10.2f %11s %10zu\n", s.name.c_str(), s.rate / 1000,
                  s.latency_ms, s.mean_gain, s.clean_mean, s.clean_min, silence, s.non_finite);
      sound = sound && silent && s.non_finite == 0;
    }
    std::printf("digital silence stays silent and every output is finite: %s\n", sound ? "yes" : "NO");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quality benchmark: %s\n", e.what());
    return 1;
  }
}
