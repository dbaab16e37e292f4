/*
 * Checks the generated model files against a table of expected sizes, settings and tensor shapes,
 * one parameterised run per row. model_file() loads a file once and shares the buffer between
 * tests; each test parses it anew and reads header, definition and tensors from views into that
 * buffer. The last test takes one of two paths, depending on whether a trained weights file can be
 * opened, and then verifies the band matrices in either case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "nrvmodel/deserialization/model_file.hpp"
#include "nrvmodel/tests/support.hpp"

namespace nrvmodel::deserialization {
namespace {

namespace mw = tools::model_writer;

struct Expected {
  const char* file;
  // The sizes depend on one another. For wendrel_l, 2 + 48 + 36'735'822 gives file_size, 4 + 4'644
  // + 38 + 36'731'136 gives body_len, and 2 + 48 + 4 + 4'644 + 38 gives data_offset 4'736. The 2
  // and the 4 are the length fields in front of the header and the definition. Change one column
  // and the others have to follow.
  std::size_t file_size, header_len, name_len, body_len, def_len, padding, data_offset, data_len;
  std::size_t persistent, stack, heap;
  std::uint32_t sample_rate, num_bins;
  ModelNetwork::Kind kind;
  std::size_t fft, hop, channels, hidden;
  std::optional<float> level;
  // Bytes of the tensors alone, without the alignment gaps between them, and therefore less than
  // data_len.
  std::size_t data_used;
};

const Expected embedded[] = {
    {"wendrel_l", 36'735'872, 48, 26, 36'735'822, 4'644, 38, 4'736, 36'731'136, 10240, 80832, 180608, 16000,
     161, ModelNetwork::Kind::Network1, 320, 160, 128, 512, 0.6f, 36'730'544},
    {"tobrin_l", 36'817'792, 50, 28, 36'817'740, 4'674, 6, 4'736, 36'813'056, 10240, 108992, 180608, 48000,
     481, ModelNetwork::Kind::Network2, 960, 480, 128, 512, std::nullopt, 36'812'464},
    {"tobrin_s", 9'398'272, 50, 28, 9'398'220, 4'502, 50, 4'608, 9'393'664, 5120, 75712, 90496, 48000, 481,
     ModelNetwork::Kind::Network2, 960, 480, 64, 256, std::nullopt, 9'393'072},
};

// Each generated file, read once into 64-byte-aligned memory.
const mw::AlignedBuffer& model_file(const char* name) {
  // A std::map keeps references to its elements valid when more are inserted, so a buffer returned
  // earlier stays usable after another file is loaded.
  static std::map<std::string, mw::AlignedBuffer> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    auto bytes = mw::read_aligned(std::string(NRV_EMBEDDED_MODELS_DIR "/") + name + ".nrvm");
    NRV_ASSERT(bytes.has_value(), "cannot read the embedded model %s", name);
    // Moved into the cache, since the larger files take more than 36 MB.
    it = cache.emplace(name, std::move(*bytes)).first;
  }
  return it->second;
}

// The casts come before the shifts because a byte is promoted to a signed int, which a value of
// 128 or more shifted by 24 would overflow. The bytes 4e 8b 30 02 give 36'735'822, the body_len of
// wendrel_l.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

// GoogleTest finds this overload through the namespace of Expected and prints the file name
// instead of a dump of the struct's bytes.
void PrintTo(const Expected& x, std::ostream* os) { *os << x.file; }

class EmbeddedModel : public ::testing::TestWithParam<Expected> {};

TEST_P(EmbeddedModel, ContainerValuesMatchTheTable) {
  const Expected& x = GetParam();
  const mw::AlignedBuffer& buffer = model_file(x.file);
  // Has to stop the test on a mismatch, as raw bytes are read below at offsets taken from the
  // table.
  ASSERT_EQ(buffer.size(), x.file_size);
  const auto parsed = testing::parse(buffer);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const ModelFile& f = *parsed;
  EXPECT_EQ(f.header_len, x.header_len);
  EXPECT_EQ(f.name.size(), x.name_len);
  EXPECT_EQ(f.body_len, x.body_len);
  EXPECT_EQ(f.def_len, x.def_len);
  EXPECT_EQ(f.data_region.data() - buffer.data(), static_cast<std::ptrdiff_t>(x.data_offset));
  EXPECT_EQ(f.data_region.size(), x.data_len);

  // body_len, body_crc32 and header_crc32 are each marker 252 and a u32,
  // ending the header: no ignored bytes.
  const std::uint8_t* tail = buffer.data() + 2 + x.header_len - 15;
  EXPECT_EQ(tail[0], 252);
  EXPECT_EQ(le32(tail + 1), x.body_len);
  EXPECT_EQ(tail[5], 252);
  EXPECT_EQ(le32(tail + 6), f.body_crc32);
  EXPECT_EQ(tail[10], 252);
  EXPECT_EQ(le32(tail + 11), f.header_crc32);
  // The 6 is the two-byte header length plus the four-byte def_len: 6 + 48 + 4'644 = 4'698 for
  // wendrel_l, and 38 bytes of padding lead to 4'736, a multiple of 64.
  const std::size_t def_end = 6 + x.header_len + x.def_len;
  EXPECT_EQ(x.data_offset - def_end, x.padding);
  // Stricter than the parser, which accepts other padding bytes as long as the body checksum
  // matches.
  for (std::size_t i = def_end; i < x.data_offset; ++i) EXPECT_EQ(buffer.data()[i], 0) << i;
}

TEST_P(EmbeddedModel, DefinitionValuesAndTensorsMatchTheTable) {
  const Expected& x = GetParam();
  const mw::AlignedBuffer& buffer = model_file(x.file);
  const auto parsed = testing::parse(buffer);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const ModelDefinition& d = parsed->definition;
  EXPECT_EQ(d.persistent_arena_bytes, x.persistent);
  EXPECT_EQ(d.stack_arena_bytes, x.stack);
  EXPECT_EQ(d.heap_arena_bytes, x.heap);
  EXPECT_EQ(d.sample_rate, x.sample_rate);
  EXPECT_EQ(d.num_bins, x.num_bins);
  EXPECT_EQ(d.delay_hops, 2u);
  EXPECT_EQ(d.model.kind, x.kind);
  EXPECT_EQ(d.default_enhancement_level, x.level);
  EXPECT_FALSE(d.speech_gate_blend.has_value());
  ASSERT_NE(d.model.network, nullptr);
  // The files differ in fft_size, hop_size, conv_channels and emb_hidden; the other settings are
  // common to the whole table.
  zubrik::custom_layers::NetworkConfig want;
  want.fft_size = x.fft;
  want.hop_size = x.hop;
  want.erb_bands = 32;
  want.df_bins = 96;
  want.df_order = 5;
  want.df_lookahead = 2;
  want.conv_lookahead = 2;
  want.input_conv_kernel = {3, 3};
  want.conv_kernel = {1, 3};
  want.conv_channels = x.channels;
  want.separable_convs = true;
  want.upsample = zubrik::custom_layers::UpsampleConv::PixelShuffle;
  want.emb_hidden = x.hidden;
  want.enc_gru_layers = 1;
  want.erb_gru_layers = 2;
  want.df_gru_layers = 2;
  want.linear_groups = 8;
  want.erb_output_activation = zubrik::layers::Activation::Sigmoid;
  want.df_output_activation = zubrik::layers::Activation::Tanh;
  testing::expect_config(d.model.network->config, want);

  // 201 contiguous tensors, each on a 64-byte boundary of the region right
  // after the previous one, the last ending at the end of the file.
  const auto tensors = testing::tensors_in_file_order(*d.model.network);
  ASSERT_EQ(tensors.size(), 201u);
  const auto* region = parsed->data_region.data();
  // used adds up the tensor bytes without gaps, while next is the end of the latest tensor within
  // the region, gaps included.
  std::size_t used = 0;
  std::size_t next = 0;
  for (const auto* t : tensors) {
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(t->data()) - region);
    // Rounds up to a multiple of 64: an end at 100 puts the next tensor at 128, and an end at 128
    // leaves it there.
    EXPECT_EQ(offset, (next + 63) / 64 * 64);
    EXPECT_TRUE(t->is_contiguous());
    EXPECT_EQ(t->len(), t->numel());
    EXPECT_GE(t->rank(), 1u);
    EXPECT_LE(t->rank(), 2u);
    used += t->len() * 4;
    next = offset + t->len() * 4;
  }
  EXPECT_EQ(used, x.data_used);
  EXPECT_EQ(next, parsed->data_region.size());

  // Shapes the network builder relies on.
  const auto& net = *d.model.network;
  const auto shape = [](const zubrik::tensor::Tensor& t) {
    return std::vector<std::size_t>(t.shape().begin(), t.shape().end());
  };
  const std::size_t ch = x.channels;
  const std::size_t h = x.hidden;
  EXPECT_EQ(shape(net.erb_filterbank), (std::vector<std::size_t>{x.num_bins, 32}));
  EXPECT_EQ(shape(net.erb_inverse), (std::vector<std::size_t>{32, x.num_bins}));
  // One row per channel with the 3 x 3 input kernel flattened to 9 values.
  EXPECT_EQ(shape(net.erb_conv0.conv.weight), (std::vector<std::size_t>{ch, 9}));
  EXPECT_FALSE(net.erb_conv0.pointwise.has_value());
  EXPECT_EQ(shape(net.df_conv0.pointwise->weight), (std::vector<std::size_t>{ch, ch}));
  EXPECT_EQ(shape(net.erb_decode2.pointwise->weight), (std::vector<std::size_t>{2 * ch, ch}));
  EXPECT_EQ(shape(net.erb_mask_output.conv.weight), (std::vector<std::size_t>{1, 3 * ch}));
  EXPECT_EQ(shape(net.df_pathway.conv.weight), (std::vector<std::size_t>{10, ch / 2}));
  // With linear_groups at 8, index 7 is the last group. For 128 channels the expected shape is 768
  // by 128.
  EXPECT_EQ(shape(net.df_embedding.layers[7]->weight), (std::vector<std::size_t>{ch * 96 / 16, ch * 32 / 32}));
  EXPECT_EQ(shape(net.enc_gru.input.layers[0]->weight), (std::vector<std::size_t>{ch * 32 / 16, h / 8}));
  // The three weight sets of a GRU lie side by side in one matrix, which makes the width 3 * h, or
  // 1536 for h = 512.
  EXPECT_EQ(shape(net.erb_gru.gru.layers[1]->weight_hh), (std::vector<std::size_t>{h, 3 * h}));
  EXPECT_EQ(shape(*net.erb_gru.gru.layers[1]->bias_ih), (std::vector<std::size_t>{3 * h}));
  // enc_gru_layers is 1, so the second layer slot stays empty.
  EXPECT_FALSE(net.enc_gru.gru.layers[1].has_value());
  EXPECT_EQ(shape(net.erb_gru.output->layers[0]->weight), (std::vector<std::size_t>{h / 8, ch * 32 / 32}));
  // 120 is 96 bins times df_order 5 times 2, divided among 8 groups.
  EXPECT_EQ(shape(net.df_output.layers[0]->weight), (std::vector<std::size_t>{h / 8, 120}));
  EXPECT_FALSE(net.erb_conv1.conv.bias.has_value());
}

// A name that matches neither comparison gets the tobrin_s description, so a new row in the table
// needs its own branch here.
mw::ModelDescription description_of(const char* file) {
  const std::string name = file;
  return name == "wendrel_l" ? mw::wendrel_l() : name == "tobrin_l" ? mw::tobrin_l() : mw::tobrin_s();
}

// The build expands the committed trained weights into the embedded file;
// without them it writes placeholder weights, which pass the signal.
TEST_P(EmbeddedModel, CarriesTheTrainedWeightsOrPassesTheSignal) {
  const Expected& x = GetParam();
  const mw::AlignedBuffer& buffer = model_file(x.file);
  const auto parsed = testing::parse(buffer);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& net = *parsed->definition.model.network;

  std::ifstream file(std::string(NRV_TRAINED_WEIGHTS_DIR "/") + x.file + ".nrvw", std::ios::binary);
  if (file) {
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto trained = mw::decode_compact_weights(bytes);
    ASSERT_TRUE(trained.ok()) << trained.error();
    // Parsed tensors are looked up by name in the weights, and the names come from the writer's
    // list. It is encoded again here and matched to the parsed tensors by position.
    auto encoded = mw::encode_definition(description_of(x.file));
    ASSERT_TRUE(encoded.ok());
    const auto tensors = testing::tensors_in_file_order(net);
    ASSERT_EQ(tensors.size(), encoded->tensors.size());
    std::size_t compared = 0;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      const auto found = trained->find(encoded->tensors[i].name);
      if (found == trained->end()) continue;  // the ERB matrices, checked below
      // std::equal takes its length from the first range alone, so the sizes must agree before the
      // comparison.
      ASSERT_EQ(found->second.size(), tensors[i]->len()) << found->first;
      EXPECT_TRUE(std::equal(found->second.begin(), found->second.end(), tensors[i]->data())) << found->first;
      ++compared;
    }
    // Exactly two tensors may be absent from the weights file; a further missing or renamed one
    // would be skipped by the loop and is caught here.
    EXPECT_EQ(compared, tensors.size() - 2);
  } else {
    // The mask ends in a sigmoid, and the sigmoid of 20 rounds to 1 in single precision, so a mask
    // made from this bias leaves the bands unchanged.
    EXPECT_EQ(net.erb_mask_output.norm->bias.data()[0], 20.0f);
    const float* df_bias = net.df_pathway.norm->bias.data();
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(df_bias[i], i == 4 ? 1.0f : 0.0f) << i;
    EXPECT_EQ(net.erb_conv1.norm->running_var.data()[5], 1.0f);
    EXPECT_EQ(net.erb_conv1.norm->weight.data()[5], 1.0f);
    EXPECT_EQ(net.erb_conv1.pointwise->weight.data()[77], 0.0f);
    EXPECT_EQ(net.df_output.layers[3]->bias->data()[0], 0.0f);
  }

  const float* fb = net.erb_filterbank.data();
  const float* inv = net.erb_inverse.data();
  // Every bin lies in exactly one band; the filterbank averages a band and the
  // inverse spreads it back.
  std::vector<std::size_t> widths(32, 0);
  std::size_t previous_band = 0;
  for (std::size_t bin = 0; bin < x.num_bins; ++bin) {
    // 32 means that no band has been found yet. A second non-zero weight in the row finds another
    // value here and fails the check.
    std::size_t band = 32;
    for (std::size_t e = 0; e < 32; ++e) {
      if (fb[bin * 32 + e] != 0.0f) {
        EXPECT_EQ(band, 32u) << "bin " << bin << " in two bands";
        band = e;
      }
      // The two matrices are indexed the opposite way round: the filterbank has one row per bin,
      // the inverse one row per band.
      EXPECT_EQ(inv[e * x.num_bins + bin], fb[bin * 32 + e] != 0.0f ? 1.0f : 0.0f);
    }
    // ASSERT, because a band of 32 would index past the end of widths below.
    ASSERT_LT(band, 32u) << "bin " << bin << " in no band";
    // Bands that do not step back as the bins rise make each band one unbroken run of bins.
    EXPECT_GE(band, previous_band);
    previous_band = band;
    ++widths[band];
  }
  for (std::size_t e = 0; e < 32; ++e) {
    // The search for first_bin has no limit of its own and relies on the band holding at least one
    // bin; the division by the width relies on it too.
    ASSERT_GE(widths[e], 1u) << e;
    if (e > 0) {
      EXPECT_GE(widths[e], widths[e - 1]) << e;
    }
    const std::size_t first_bin = [&] {
      std::size_t b = 0;
      while (fb[b * 32 + e] == 0.0f) ++b;
      return b;
    }();
    // A band of 4 bins must hold exactly 0.25, so that the weights add up to an average. The first
    // bin stands for the whole band.
    EXPECT_EQ(fb[first_bin * 32 + e], 1.0f / static_cast<float>(widths[e]));
  }
  // Non-decreasing widths alone would also accept equal bands; this requires the last to be wider
  // than the first.
  EXPECT_GT(widths[31], widths[0]);
}

// The file name becomes the end of the test name, where GoogleTest takes letters, digits and
// underscores and wants no duplicates. A new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Files, EmbeddedModel, ::testing::ValuesIn(embedded),
                         [](const auto& info) { return std::string(info.param.file); });

}  // namespace
}  // namespace nrvmodel::deserialization
