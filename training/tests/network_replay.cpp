// Runs the runtime's enhancement network hop by hop over a file of spectra and
// writes what it returns, so that the training network can be held to it.
//
//   network_replay MODEL_FILE SPECTRA_IN OUTPUT
//
// SPECTRA_IN: little-endian f32 [hops][2][bins] (real plane, imaginary plane);
// OUTPUT: the network's output for every hop, in the same layout.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "nrvmodel/deserialization/model_file.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/enhancement_net.hpp"
#include "zubrik/tensor/tensor.hpp"

using zubrik::tensor::Tensor;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: network_replay MODEL_FILE SPECTRA_IN OUTPUT\n");
    return 2;
  }
  auto bytes = tools::model_writer::read_aligned(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  auto parsed = nrvmodel::deserialization::parse_model_file(bytes->data(), bytes->size());
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s is not a valid model file\n", argv[1]);
    return 1;
  }
  const auto& d = parsed->definition;
  auto& network = *d.model.network;
  auto arenas = zubrik::arena::Arenas::create(d.persistent_arena_bytes, d.stack_arena_bytes, d.heap_arena_bytes);
  if (!arenas.ok()) return 1;
  zubrik::custom_layers::EnhancementNet net(network.config, network);

  const std::size_t bins = d.num_bins;
  const std::size_t frames = network.config.df_order;
  std::ifstream raw(argv[2], std::ios::binary | std::ios::ate);
  const std::size_t values = raw ? static_cast<std::size_t>(raw.tellg()) / sizeof(float) : 0;
  std::vector<float> spectra(values);
  raw.seekg(0);
  raw.read(reinterpret_cast<char*>(spectra.data()), static_cast<std::streamsize>(values * sizeof(float)));
  if (!raw || values == 0 || values % (2 * bins) != 0) {
    std::fprintf(stderr, "%s does not hold whole spectra of %zu bins\n", argv[2], bins);
    return 1;
  }

  // [plane][bin][frame], oldest frame first, as the model runner keeps it.
  std::vector<float> history(2 * bins * frames, 0.0f);
  std::vector<float> out;
  out.reserve(values);
  for (std::size_t hop = 0; hop < values / (2 * bins); ++hop) {
    const float* spectrum = spectra.data() + hop * 2 * bins;
    for (std::size_t row = 0; row < 2 * bins; ++row) {
      float* r = &history[row * frames];
      std::memmove(r, r + 1, (frames - 1) * sizeof(float));
      r[frames - 1] = spectrum[row];
    }
    Tensor result = net.forward(**arenas, Tensor::borrowed(history.data(), history.size(), {1, 2, bins, frames}));
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::size_t b = 0; b < bins; ++b) out.push_back(result.data()[p * result.stride(1) + b * result.stride(2)]);
    }
    result.release();
  }
  std::ofstream o(argv[3], std::ios::binary);
  o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return o.good() ? 0 : 1;
}
