// nrv-model-writer: writes an embedded model, or a variant of one, to a file.
//
//   nrv-model-writer --preset wendrel_l|tobrin_l|tobrin_s --output PATH
//                    [--manifest PATH] [--weights placeholder|random|FILE] [--seed N]
//                    [--name TEXT] [--network none|1|2]
//                    [--sample-rate N] [--num-bins N] [--delay-hops N]
//                    [--persistent-arena-bytes N] [--stack-arena-bytes N] [--heap-arena-bytes N]
//                    [--fft-size N] [--hop-size N] [--erb-bands N] [--df-bins N] [--df-order N]
//                    [--df-lookahead N] [--conv-lookahead N] [--input-conv-kernel T,F]
//                    [--conv-kernel T,F] [--conv-channels N] [--separable 0|1] [--upsample 0|1]
//                    [--emb-hidden N] [--enc-gru-layers N] [--erb-gru-layers N]
//                    [--df-gru-layers N] [--linear-groups N]
//                    [--erb-output-activation 0-3] [--df-output-activation 0-3] [--conv-bias]
//                    [--default-enhancement-level X|none] [--speech-gate-blend X|none]
//
// When the configuration changes and --persistent-arena-bytes is not given,
// the persistent arena is sized for the recurrent states; the stack and heap
// arena sizes stay the preset's unless given.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "tools/model_writer/model_writer.hpp"

namespace {

using tools::model_writer::ModelDescription;
using tools::model_writer::NetworkKind;
using tools::model_writer::WeightSource;

// Reads a whole decimal number and leaves out untouched on failure. strtoull reports overflow only
// through errno, which is therefore cleared first, and it would turn "-1" into the largest value
// without an error, hence the test for a minus sign.
bool parse_u64(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  out = v;
  return true;
}

// "none" clears the value, which differs from leaving the option out: then the preset's value
// stays.
bool parse_optional_f32(const std::string& text, std::optional<float>& out) {
  if (text == "none") {
    out.reset();
    return true;
  }
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (text.empty() || *end != '\0') return false;
  out = v;
  return true;
}

// A failed open puts the stream in a failed state that write does not clear, so the final test
// reports a path that cannot be opened too.
bool write_file(const std::string& path, const void* data, std::size_t len) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
  return static_cast<bool>(file);
}

// Returns the exit status 2 for main to pass on, used for bad arguments and for input or models
// that are refused; a failed output write exits with 1. Callers may pass the text of a temporary
// string, which lives until the call returns.
int usage(const char* message) {
  std::fprintf(stderr, "nrv-model-writer: %s\n(see the comment at the top of tools/model_writer/main.cpp)\n",
               message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Option names without their dashes, mapped to their values; when an option is repeated the last
  // value wins.
  std::map<std::string, std::string> args;
  bool conv_bias = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0) return usage(("unexpected argument " + key).c_str());
    // The one option without a value, so it has to be handled before the next argument is consumed
    // as one.
    if (key == "--conv-bias") {
      conv_bias = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value for " + key).c_str());
    // The next argument is taken whatever it looks like, so a value may itself begin with a dash.
    args[key.substr(2)] = argv[++i];
  }
  // Removes the option it returns, so that whatever is left in args at the end is an option nobody
  // asked for. The value is copied out before erase destroys it.
  const auto take = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    std::string value = it->second;
    args.erase(it);
    return value;
  };

  // The preset fills the whole description first; everything after it overrides single fields, so
  // this must stay ahead of the other options.
  ModelDescription model;
  const std::string preset = take("preset").value_or("wendrel_l");
  if (preset == "wendrel_l") {
    model = tools::model_writer::wendrel_l();
  } else if (preset == "tobrin_l") {
    model = tools::model_writer::tobrin_l();
  } else if (preset == "tobrin_s") {
    model = tools::model_writer::tobrin_s();
  } else {
    return usage("unknown preset");
  }
  const auto output = take("output");
  if (!output) return usage("--output is required");
  const auto manifest = take("manifest");
  // Assigned whether or not the flag was given, so the command line decides this and not the
  // preset.
  model.conv_bias = conv_bias;

  WeightSource weights = WeightSource::placeholder();
  std::uint64_t seed = 0;
  // Checked even when the weights are not random and the seed goes unused; it must be taken in any
  // case, or it would be reported as unknown below.
  if (auto s = take("seed"); s && !parse_u64(*s, seed)) return usage("bad --seed");
  if (auto w = take("weights")) {
    if (*w == "random") {
      weights = WeightSource::random(seed);
    } else if (*w != "placeholder") {
      std::ifstream file(*w, std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // The iterators read from the buffer and leave the stream's state alone, so this sees the
      // failed open. A mistyped word such as "randm" is treated as a path and ends here.
      if (!file.good() && !file.eof()) return usage(("cannot read " + *w).c_str());
      if (bytes.empty()) return usage("--weights is placeholder, random or a trained weights file");
      auto trained = tools::model_writer::decode_compact_weights(bytes);
      if (!trained.ok()) return usage((*w + ": " + trained.error()).c_str());
      weights = WeightSource::from_values(std::move(*trained));
    }
  }
  if (auto name = take("name")) model.name = *name;
  if (auto net = take("network")) {
    if (*net == "none") {
      model.network = NetworkKind::NoNetwork;
    } else if (*net == "1") {
      model.network = NetworkKind::Network1;
    } else if (*net == "2") {
      model.network = NetworkKind::Network2;
    } else {
      return usage("--network is none, 1 or 2");
    }
  }

  auto& c = model.config;
  bool config_changed = false;
  // Maps each integer option to the field it sets. The setters write separate fields, so the map's
  // alphabetical order does not affect the result.
  const std::map<std::string, std::function<void(std::uint64_t)>> integers = {
      {"sample-rate", [&](std::uint64_t v) { model.sample_rate = static_cast<std::uint32_t>(v); }},
      {"num-bins", [&](std::uint64_t v) { model.num_bins = static_cast<std::uint32_t>(v); }},
      {"delay-hops", [&](std::uint64_t v) { model.delay_hops = static_cast<std::uint32_t>(v); }},
      {"stack-arena-bytes", [&](std::uint64_t v) { model.stack_arena_bytes = v; }},
      {"heap-arena-bytes", [&](std::uint64_t v) { model.heap_arena_bytes = v; }},
      {"fft-size", [&](std::uint64_t v) { c.fft_size = v; }},
      {"hop-size", [&](std::uint64_t v) { c.hop_size = v; }},
      {"erb-bands", [&](std::uint64_t v) { c.erb_bands = v; }},
      {"df-bins", [&](std::uint64_t v) { c.df_bins = v; }},
      {"df-order", [&](std::uint64_t v) { c.df_order = v; }},
      {"df-lookahead", [&](std::uint64_t v) { c.df_lookahead = v; }},
      {"conv-lookahead", [&](std::uint64_t v) { c.conv_lookahead = v; }},
      {"conv-channels", [&](std::uint64_t v) { c.conv_channels = v; }},
      {"separable", [&](std::uint64_t v) { c.separable_convs = v != 0; }},
      {"upsample", [&](std::uint64_t v) {
         // As with separable, any value but 0 counts as 1.
         c.upsample = static_cast<zubrik::custom_layers::UpsampleConv>(v != 0);
       }},
      {"emb-hidden", [&](std::uint64_t v) { c.emb_hidden = v; }},
      {"enc-gru-layers", [&](std::uint64_t v) { c.enc_gru_layers = v; }},
      {"erb-gru-layers", [&](std::uint64_t v) { c.erb_gru_layers = v; }},
      {"df-gru-layers", [&](std::uint64_t v) { c.df_gru_layers = v; }},
      {"linear-groups", [&](std::uint64_t v) { c.linear_groups = v; }},
      {"erb-output-activation", [&](std::uint64_t v) {
         // The loop below refuses values above 3 before calling this, so the remainder never
         // changes a value and only keeps the cast in range.
         c.erb_output_activation = static_cast<zubrik::layers::Activation>(v % 4);
       }},
      {"df-output-activation", [&](std::uint64_t v) {
         c.df_output_activation = static_cast<zubrik::layers::Activation>(v % 4);
       }},
  };
  for (const auto& [key, set] : integers) {
    if (auto text = take(key.c_str())) {
      std::uint64_t v = 0;
      if (!parse_u64(*text, v)) return usage(("bad value for --" + key).c_str());
      // Must come before the setter, whose remainder would quietly turn 5 into 1, a Sigmoid.
      if ((key == "erb-output-activation" || key == "df-output-activation") && v > 3) {
        return usage("an activation is 0 (ReLU), 1 (Sigmoid), 2 (Tanh) or 3 (Linear)");
      }
      set(v);
      // These five options set fields outside config. The recurrent state size is computed from
      // config alone, so they give no reason to resize the persistent arena.
      config_changed = config_changed || (key != "sample-rate" && key != "num-bins" &&
                                          key != "delay-hops" && key != "stack-arena-bytes" &&
                                          key != "heap-arena-bytes");
    }
  }
  for (const char* key : {"input-conv-kernel", "conv-kernel"}) {
    if (auto text = take(key)) {
      // "1,3" gives t = 1 and f = 3. The split is at the first comma, so "1,2,3" fails because
      // "2,3" is not a number.
      const auto comma = text->find(',');
      std::uint64_t t = 0;
      std::uint64_t f = 0;
      if (comma == std::string::npos || !parse_u64(text->substr(0, comma), t) ||
          !parse_u64(text->substr(comma + 1), f)) {
        return usage("a kernel is given as TIME,FREQ");
      }
      (std::strcmp(key, "conv-kernel") == 0 ? c.conv_kernel : c.input_conv_kernel) = {t, f};
      config_changed = true;
    }
  }
  // A size given by hand wins over the computed one. This has to follow both loops above, because
  // the computed size needs the final config.
  if (auto text = take("persistent-arena-bytes")) {
    if (!parse_u64(*text, model.persistent_arena_bytes)) return usage("bad --persistent-arena-bytes");
  } else if (config_changed) {
    model.persistent_arena_bytes = tools::model_writer::recurrent_state_bytes(c);
  }
  if (auto text = take("default-enhancement-level");
      text && !parse_optional_f32(*text, model.default_enhancement_level)) {
    return usage("bad --default-enhancement-level");
  }
  if (auto text = take("speech-gate-blend"); text && !parse_optional_f32(*text, model.speech_gate_blend)) {
    return usage("bad --speech-gate-blend");
  }
  // Reached once every known option has been taken and before anything is written, so a misspelt
  // option produces no output.
  if (!args.empty()) return usage(("unknown option --" + args.begin()->first).c_str());

  // The model is built in memory first; a description that is refused therefore never truncates an
  // existing output file.
  auto written = tools::model_writer::write_model(model, weights);
  if (!written.ok()) return usage(written.error().c_str());
  if (!write_file(*output, written->bytes.data(), written->bytes.size())) {
    std::fprintf(stderr, "nrv-model-writer: cannot write %s\n", output->c_str());
    return 1;
  }
  // Written after the model, from the result of the same write; if this fails the model file stays
  // in place and the exit status is 1.
  if (manifest) {
    const std::string json = tools::model_writer::manifest_json(model, *written);
    if (!write_file(*manifest, json.data(), json.size())) {
      std::fprintf(stderr, "nrv-model-writer: cannot write %s\n", manifest->c_str());
      return 1;
    }
  }
  return 0;
}
