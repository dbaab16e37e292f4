// Speech quality on held-out audio: the embedded models through the shared
// library's exported functions, beside WebRTC's noise suppressor, speexdsp's
// denoiser and RNNoise on the same audio at the same rate.
//
//   nrv_quality_bench [--data DIR] [--jobs N] [--native-only] [--tables LIST] [--rnnoise MODULES_DIR]
//
// DIR holds one mixture set per rate (16000/, 48000/) and the sets noise-alone/,
// voices/ and onset/ from make_mixtures.py. LIST: mixtures,noise-alone,voices,
// voice-level,onset (default all). RNNoise runs only when MODULES_DIR
// (install-rnnoise.sh) is given.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/quality/peers.hpp"
#include "bench/quality/quality.hpp"

namespace q = nrv_quality;

namespace {

// Length of the run of zeros that each system gets after its mixtures are scored. At 48 kHz it is
// 144000 samples, all of which must come back as exact zeros for the closing line to say yes.
constexpr double kSilenceSeconds = 3.0;
// Upper end of the lag search, 800 samples at 16 kHz and 2400 at 48 kHz. A longer delay cannot be
// found, and the search takes time in proportion to this limit.
constexpr double kMaxPeerLagSeconds = 0.05;
// The search correlates the whole probe at each lag, so two clips keep it short. A set with fewer
// clips gives a shorter probe.
constexpr std::size_t kLagProbeClips = 2;

// One column of the tables at one rate. The factory is called from several threads at once and
// must return a stream in its initial state each time. The latency holds for the rate of the set
// it was found on, so a System must not be reused at another rate.
struct System {
  std::string name;
  q::StreamFactory factory;
  std::size_t latency = 0;        // samples, the one all scoring uses
  // Also steers systems_at: an entry whose source is exactly "measured" has its latency filled in
  // by correlation, and any other text leaves the latency as it is.
  std::string latency_source;     // where it came from
};

struct Summary {
  std::string name;
  uint32_t rate;
  double latency_ms, mean_gain, clean_mean, clean_min;
  // Zero for exact silence and NaN when the output held a non-finite sample, so test it for NaN
  // before taking a logarithm.
  float silence_peak;
  // Number of clips, not samples, whose processed mixture or processed clean speech held a NaN or
  // an infinity.
  std::size_t non_finite;
};

// A table over one set kind: a value per clip, rows by label and dB, a column per system.
struct TableKind {
  const char* name;  // its --tables name
  // Two tables may name the same set, as voices and voice-level do. The set is then read once for
  // each of them.
  const char* set;   // the set's directory
  const char* title;
  const char* target;
  // Chooses the worst clip of a row: the smallest value when true, the largest when false.
  bool higher_is_better;
  // Runs on several threads at once through measure_set, so it must keep to its arguments and its
  // own locals.
  std::function<double(const System&, uint32_t rate, const q::Clip&)> measure;
};

struct Cell {
  double mean = NAN, worst = NAN;
};

struct TableResult {
  // Points into kTables, which lives as long as the program. main matches results to their table
  // by comparing this address, so the entry must not be copied.
  const TableKind* kind;
  uint32_t rate;
  std::size_t clips;
  std::vector<std::string> systems;
  std::vector<std::pair<std::string, std::vector<Cell>>> rows;  // label and dB, a cell per system
};

// An empty list gives NaN instead of dividing by zero.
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

// Runs the probe with a latency of 0, so that the output keeps the stream's own delay, and returns
// the lag at which it correlates best with the input. The speech must be clean: on a noisy input
// the suppressed part would weaken the match.
std::size_t measured_lag(const System& system, const q::MixtureSet& set) {
  const std::vector<float> probe = lag_probe(set);
  const auto max_lag = static_cast<std::size_t>(kMaxPeerLagSeconds * set.rate);
  const std::vector<float> out = q::run_aligned(system.factory, set.rate, probe, 0);
  return q::best_lag(out, probe, max_lag);
}

// Builds the systems in the order of the table columns: embedded models first, then the peers. The
// rate comes from the set, and the set's clean clips serve as the probe for every delay.
std::vector<System> systems_at(const q::MixtureSet& set, bool native_only, const std::string& rnnoise) {
  std::vector<System> out;
  for (const q::Model& m : q::embedded_models()) {
    if (native_only && m.native_rate != set.rate) continue;
    // The id is copied into the lambda, so the factory does not depend on the loop variable after
    // the loop has moved on.
    const int32_t id = m.id;
    System s{std::string(m.name) + (m.native_rate == set.rate ? "*" : ""),
             [id](uint32_t rate) { return q::library_stream(id, rate); },
             q::model_latency(m, set.rate, NRV_MODELS_DIR), "manifest"};
    // For a model the measurement is only a cross-check. Scoring keeps the manifest's latency, and
    // a difference is shown in the latency line that main prints.
    const std::size_t measured = measured_lag(s, set);
    if (measured != s.latency) s.latency_source = "manifest; measured " + std::to_string(measured) + " differs";
    out.push_back(std::move(s));
  }
  // The WebRTC stream's constructor throws at any other rate, which would end the whole run, so
  // the peer is left out there.
  if (set.rate == 16000 || set.rate == 32000 || set.rate == 48000) {
    out.push_back({"WebRTC-NS", q::webrtc_ns_stream, 0, "measured"});
  }
  out.push_back({"speexdsp", q::speexdsp_stream, 0, "measured"});
  if (!rnnoise.empty()) out.push_back({"RNNoise", q::rnnoise_factory(NRV_RNNOISE_SCRIPT, rnnoise), 0, "measured"});
  // Peers declare no delay, so theirs is measured here. Without it their output would be compared
  // with the wrong samples, and SI-SDR would punish the shift as if it were distortion.
  for (System& s : out) {
    if (s.latency_source == "measured") s.latency = measured_lag(s, set);
  }
  return out;
}

// Tables print in this order. The name is matched against --tables, and the set names a directory
// under the data directory. The mixtures table is not listed, because main scores and prints it
// itself.
const TableKind kTables[] = {
    {"noise-alone", "noise-alone",
     "Noise alone: level left after the first second, output - input (dB; lower is better)",
     "target: -30 dB or lower for TobrinS and TobrinL (reported, not asserted)", false,
     [](const System& s, uint32_t rate, const q::Clip& clip) {
       return q::noise_left_db(s.factory, rate, clip.noisy, s.latency);
     }},
    {"voices", "voices", "Voices: SI-SDR (dB) of clean speech passed through",
     "target: 15 dB or more (reported, not asserted)", true,
     [](const System& s, uint32_t rate, const q::Clip& clip) {
       return q::si_sdr(q::run_aligned(s.factory, rate, clip.clean, s.latency), clip.clean);
     }},
    // SI-SDR cannot see a voice passed at a constant lower level.
    {"voice-level", "voices", "Voices: level of clean speech passed through, output - input (dB)",
     "0 dB keeps a voice as loud as it came in (reported, not asserted)", true,
     [](const System& s, uint32_t rate, const q::Clip& clip) {
       return q::level_db(q::run_aligned(s.factory, rate, clip.clean, s.latency)) - q::level_db(clip.clean);
     }},
    {"onset", "onset",
     "Speech opening a fresh stream: level lost over its first 0.5 s against the same speech after 0.5 s of "
     "silence (dB)",
     "the quality test fails a model whose mean loss on recorded utterances exceeds 1.5 dB", false,
     [](const System& s, uint32_t rate, const q::Clip& clip) {
       return q::onset_loss_db(s.factory, rate, clip.clean, s.latency);
     }},
};

// Groups the clips into rows once, then measures each system over the whole set and adds one cell
// to every row. Cells therefore stand in the same order as the system names, which print_table
// relies on.
TableResult measure_table(const TableKind& kind, const q::MixtureSet& set, const std::vector<System>& systems,
                          unsigned jobs) {
  TableResult result{&kind, set.rate, set.clips.size(), {}, {}};
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < set.clips.size(); ++i) {
    char key[96];
    // The key is both the grouping key and the printed row heading. A label of up to 24 characters
    // gives 30 in all, the width print_table uses. The level is rounded to whole dB, so clips at
    // 4.6 and 5.4 dB with one label share the row "5".
    std::snprintf(key, sizeof key, "%-24s %5.0f", set.clips[i].label.c_str(), set.clips[i].db);
    // The map sorts its keys, so this list keeps the order in which the set first names them.
    if (!members.count(key)) keys.emplace_back(key);
    members[key].push_back(i);
  }
  // Added after the grouping, so the row over all clips comes last. Its short key cannot meet a
  // clip's key, which is padded to at least 30 characters.
  for (std::size_t i = 0; i < set.clips.size(); ++i) members["all"].push_back(i);
  keys.emplace_back("all");
  for (const std::string& key : keys) result.rows.push_back({key, {}});

  for (const System& system : systems) {
    const auto started = std::chrono::steady_clock::now();
    // Values come back in clip order whatever thread measured them, so the indices in members pick
    // the right ones.
    const std::vector<double> values = q::measure_set(
        set, jobs, [&](const q::Clip& clip) { return kind.measure(system, set.rate, clip); });
    result.systems.push_back(system.name);
    for (auto& [key, cells] : result.rows) {
      std::vector<double> v;
      for (std::size_t i : members[key]) v.push_back(values[i]);
      // Safe to dereference because each key was made by at least one clip and read_set refuses a
      // set without clips.
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      cells.push_back({mean(v), kind.higher_is_better ? *lo : *hi});
    }
    std::fprintf(stderr, "%s, %s at %u Hz: %.1f s\n", kind.name, system.name.c_str(), set.rate,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  return result;
}

void print_rule(std::size_t width = 78) { std::printf("%s\n", std::string(width, '-').c_str()); }

void print_table(const TableResult& t) {
  constexpr int kCell = 14;
  std::printf("\n%s\n%s; mean / worst over the clips of each row; %u kHz, %zu clips, * = native rate\n",
              t.kind->title, t.kind->target, t.rate / 1000, t.clips);
  std::printf("%-24s %5s", "source", "dBFS");
  for (const std::string& s : t.systems) std::printf(" %*s", kCell, s.c_str());
  std::printf("\n");
  // The heading takes 30 characters and each cell 14 plus a space, so five systems give a rule of
  // 105.
  print_rule(30 + t.systems.size() * (kCell + 1));
  for (const auto& [key, cells] : t.rows) {
    std::printf("%-30s", key.c_str());
    for (const Cell& c : cells) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f / %.1f", c.mean, c.worst);
      std::printf(" %*s", kCell, text);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = "build/quality-data", rnnoise, tables = "mixtures,noise-alone,voices,voice-level,onset";
  unsigned jobs = 2;
  bool native_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value but comes last fails its test and falls through to the usage
    // message.
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--jobs" && i + 1 < argc) {
      // Text that is not a number reads as 0 and a negative count stays negative. Both become 1
      // here, before the cast to unsigned could turn -1 into a huge thread count.
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--native-only") {
      native_only = true;
    } else if (arg == "--tables" && i + 1 < argc) {
      tables = argv[++i];
    } else if (arg == "--rnnoise" && i + 1 < argc) {
      rnnoise = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--data DIR] [--jobs N] [--native-only] [--tables LIST] [--rnnoise MODULES_DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  // Commas around both the list and the name make only whole entries match: "voice" is not found
  // in ",voices,". Spaces in the list count as part of an entry.
  const auto wanted = [&](std::string_view name) {
    return ("," + tables + ",").find("," + std::string(name) + ",") != std::string::npos;
  };

  try {
    std::vector<Summary> summaries;
    std::vector<TableResult> results;
    bool header = false;
    for (const uint32_t rate : {16000u, 48000u}) {
      const std::string dir = data + "/" + std::to_string(rate);
      // A rate without mixtures is skipped along with its other tables, since the peers' delays
      // could not be measured.
      if (!std::filesystem::exists(dir + "/index.tsv")) continue;
      // The mixtures are also what peers' delays are measured on.
      const q::MixtureSet set = q::read_set(dir);
      if (set.rate != rate) throw std::runtime_error(dir + ": written for another rate");
      const std::vector<System> systems = systems_at(set, native_only, rnnoise);
      for (const System& system : systems) {
        // Progress and latencies go to stderr and the tables to stdout, so the report can be
        // redirected by itself.
        std::fprintf(stderr, "%s at %u Hz: latency %zu samples (%s)\n", system.name.c_str(), rate, system.latency,
                     system.latency_source.c_str());
      }

      for (const TableKind& kind : kTables) {
        if (!wanted(kind.name)) continue;
        const std::string kind_dir = data + "/" + kind.set + "/" + std::to_string(rate);
        if (!std::filesystem::exists(kind_dir + "/index.tsv")) {
          std::fprintf(stderr, "no %s set in %s (run bench/quality/run.sh)\n", kind.set, kind_dir.c_str());
          continue;
        }
        results.push_back(measure_table(kind, q::read_set(kind_dir), systems, jobs));
      }
      // Comes after the other tables on purpose: they need the systems built from the mixtures
      // even when the mixtures table itself is not asked for.
      if (!wanted("mixtures")) continue;

      if (!header) {
        std::printf("Speech quality on held-out mixtures: SI-SDR (dB) of the mixture and of the output,\n"
                    "gain = output - mixture; %zu clips of %.1f s per rate, * = the model's native rate.\n",
                    set.clips.size(), static_cast<double>(set.clips[0].clean.size()) / rate);
        print_rule();
        std::printf("%-10s %6s %-12s %5s %6s %9s %9s %8s\n", "system", "rate", "noise", "SNR", "clips", "mixture",
                    "output", "gain");
        header = true;
      }
      for (const System& system : systems) {
        const auto started = std::chrono::steady_clock::now();
        // Scores line up with set.clips by index, which the row grouping below depends on.
        const std::vector<q::ClipScore> scores = q::score_set(set, system.factory, system.latency, jobs);
        const float silence = q::silence_peak(system.factory, rate, kSilenceSeconds);

        // Rows in the order the set lists its noise types and SNRs.
        std::vector<std::pair<std::string, double>> keys;
        std::map<std::pair<std::string, double>, std::vector<std::size_t>> rows;
        std::vector<double> gains, clean;
        std::size_t non_finite = 0;
        for (std::size_t i = 0; i < scores.size(); ++i) {
          const auto key = std::make_pair(set.clips[i].label, set.clips[i].db);
          if (!rows.count(key)) keys.push_back(key);
          rows[key].push_back(i);
          gains.push_back(scores[i].output_db - scores[i].input_db);
          clean.push_back(scores[i].clean_db);
          // Counts the clip once, even if both of its outputs held bad samples.
          non_finite += scores[i].finite ? 0 : 1;
        }
        for (const auto& key : keys) {
          std::vector<double> in, out;
          for (std::size_t i : rows[key]) in.push_back(scores[i].input_db), out.push_back(scores[i].output_db);
          // Both means run over the same clips, so their difference is also the mean gain of the
          // row. A mixture mean of 5.00 and an output mean of 12.50 print as +7.50.
          std::printf("%-10s %3u kHz %-12s %5.0f %6zu %9.2f %9.2f %+8.2f\n", system.name.c_str(), rate / 1000,
                      key.first.c_str(), key.second, in.size(), mean(in), mean(out), mean(out) - mean(in));
        }
        std::printf("%-10s %3u kHz %-12s %5s %6zu %9s %9s %+8.2f\n", system.name.c_str(), rate / 1000, "all",
                    "mean", scores.size(), "", "", mean(gains));
        std::printf("%-10s %3u kHz %-12s %5s %6zu %9s %9.2f\n", system.name.c_str(), rate / 1000, "clean speech",
                    "-", scores.size(), "", mean(clean));
        print_rule();
        // Shows the rows of a finished system at once even when stdout goes to a file or a pipe.
        std::fflush(stdout);
        std::fprintf(stderr, "mixtures, %s at %u Hz: %.1f s\n", system.name.c_str(), rate,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        double clean_min = clean.empty() ? NAN : clean[0];
        for (double c : clean) clean_min = std::min(clean_min, c);
        summaries.push_back({system.name, rate, 1000.0 * static_cast<double>(system.latency) / rate, mean(gains),
                             mean(clean), clean_min, silence, non_finite});
      }
    }
    // Nothing was measured: no set was found for either rate, or the list named no known table.
    // This is an error exit, so a script does not take an empty report for a result.
    if (summaries.empty() && results.empty()) {
      std::fprintf(stderr, "no mixture sets under %s (run bench/quality/run.sh)\n", data.c_str());
      return 1;
    }

    if (!summaries.empty()) {
      std::printf("\n%-10s %6s %8s %10s %13s %10s %11s %10s\n", "system", "rate", "latency", "mean gain",
                  "clean SI-SDR", "clean min", "silence", "non-finite");
      bool sound = true;
      for (const Summary& s : summaries) {
        // An exact comparison, as any nonzero sample breaks silence. NaN compares unequal, so it
        // reaches the isnan branch below, and the logarithm sees only peaks above zero.
        const bool silent = s.silence_peak == 0.0f;
        char silence[32];
        if (silent) {
          std::snprintf(silence, sizeof silence, "silent");
        } else if (std::isnan(s.silence_peak)) {
          std::snprintf(silence, sizeof silence, "NON-FINITE");
        } else {
          // Full scale is 1.0, so a peak of 0.001 prints as -60.0 dBFS.
          std::snprintf(silence, sizeof silence, "%.1f dBFS", 20.0 * std::log10(s.silence_peak));
        }
        std::printf("%-10s %3u kHz %5.1f ms %+10.2f %13.2f %10.2f %11s %10zu\n", s.name.c_str(), s.rate / 1000,
                    s.latency_ms, s.mean_gain, s.clean_mean, s.clean_min, silence, s.non_finite);
        // One system that fails turns the closing line to NO, but the exit code stays 0: this
        // program reports and does not assert.
        sound = sound && silent && s.non_finite == 0;
      }
      std::printf("digital silence stays silent and every output is finite: %s\n", sound ? "yes" : "NO");
    }
    // Results were gathered rate by rate. Looping over the tables first prints the rates of one
    // table next to each other.
    for (const TableKind& kind : kTables) {
      for (const TableResult& t : results) {
        if (t.kind == &kind) print_table(t);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quality benchmark: %s\n", e.what());
    return 1;
  }
}
