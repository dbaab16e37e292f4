/*
 * Turns a model description and a weight source into the bytes of a model file. write_model runs
 * the stages in order: encode the definition, check trained values against it, fill the data
 * region, then wrap both in the container. The encoder writes a tensor's offsets and records its
 * TensorSpec in the same step, and the later stages rely on that list for names, sizes and
 * positions. The container is laid out before its checksums are known, so header space is reserved
 * first, the body is checksummed next and the header is written over the reserved space near the
 * end.
 */
#include "tools/model_writer/model_writer.hpp"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "tools/model_writer/erb.hpp"
#include "zubrik/assert.hpp"

namespace tools::model_writer {

using zubrik::custom_layers::KernelSize;
using zubrik::custom_layers::NetworkConfig;

namespace {

constexpr std::size_t TENSOR_ALIGNMENT = 64;
constexpr std::size_t LINEAR_SLOTS = zubrik::custom_layers::MAX_LINEAR_GROUPS;
constexpr std::size_t GRU_SLOTS = zubrik::layers::MAX_GRU_LAYERS;

// Works for any positive multiple, not just powers of two: 65 rounded to 64 gives 128, while 0 and
// 64 stay as they are.
std::size_t round_up(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Measures by encoding into a scratch writer, so the width follows whatever ByteWriter does for
// this form.
std::size_t varint_width(std::uint64_t value, VarintForm form) {
  ByteWriter probe;
  probe.varint(value, form);
  return probe.size();
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  // The inner call with a null buffer returns zlib's starting value for a CRC.
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

// Walks the records of a network in file order, writing their encodings and
// placing their tensors.
class DefinitionEncoder {
 public:
  DefinitionEncoder(ByteWriter& out, bool conv_bias) : out_(out), conv_bias_(conv_bias) {}

  // Writes the record of one tensor and reserves its place in the data region. The start is
  // rounded up to 64 but region_end_ keeps the exact end, so gaps arise only between tensors: if
  // the previous one ended at byte 100, a 16-element tensor spans 128 to 192. The shape may have
  // at most four dimensions.
  void tensor(std::string name, std::vector<std::size_t> shape, TensorRole role, std::size_t fan_in) {
    const std::size_t elements =
        std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
    const std::size_t start = round_up(region_end_, TENSOR_ALIGNMENT);
    const std::size_t end = start + elements * sizeof(float);
    std::array<std::size_t, 4> dims{1, 1, 1, 1};
    // The shape is right-aligned in four slots: [16] becomes dims 1, 1, 1, 16, and the strides
    // below come out as 16, 16, 16, 1.
    for (std::size_t i = 0; i < shape.size(); ++i) dims[4 - shape.size() + i] = shape[i];
    std::array<std::size_t, 4> strides{};
    strides[3] = 1;
    for (std::size_t i = 3; i > 0; --i) strides[i - 1] = strides[i] * dims[i];
    out_.varint(start);
    out_.varint(end);
    out_.varint(shape.size());
    for (std::size_t d : dims) out_.varint(d);
    for (std::size_t s : strides) out_.varint(s);
    // The name and shape are moved here, so this has to follow the loops that read the shape.
    tensors_.push_back({std::move(name), std::move(shape), role, fan_in, start, elements});
    region_end_ = end;
  }

  // The weight is stored as a matrix with one row per output channel, its kernel flattened into
  // fan_in columns. Only the bias carries a presence byte.
  void conv2d(const std::string& prefix, std::size_t out_channels, std::size_t fan_in) {
    tensor(prefix + ".weight", {out_channels, fan_in}, TensorRole::ConvWeight, fan_in);
    optional_tensor(conv_bias_, prefix + ".bias", {out_channels}, TensorRole::ConvBias, fan_in);
  }

  void batch_norm(const std::string& prefix, std::size_t channels) {
    tensor(prefix + ".weight", {channels}, TensorRole::NormScale, 1);
    tensor(prefix + ".bias", {channels}, TensorRole::NormShift, 1);
    tensor(prefix + ".running_mean", {channels}, TensorRole::NormMean, 1);
    tensor(prefix + ".running_var", {channels}, TensorRole::NormVariance, 1);
  }

  // Grouped convolution (gcd groups when separable), a pointwise stage when the
  // block needs one, and its normalisation.
  void conv_norm_act(const std::string& name, std::size_t in, std::size_t out, KernelSize kernel,
                     bool separable) {
    // With 16 channels in and out, a separable block has 16 groups and each filter sees one input
    // channel. With 1 channel in or out the gcd is 1, so the block becomes an ordinary
    // convolution.
    const std::size_t groups = separable ? std::gcd(in, out) : 1;
    conv2d(name + ".conv", out, in / groups * kernel.time * kernel.freq);
    // A pointwise stage mixes channels that grouping kept apart. It is left out when there is a
    // single group or when the kernel is already 1 by 1.
    const bool pointwise = separable && groups != 1 && (kernel.time != 1 || kernel.freq != 1);
    out_.u8(pointwise ? 1 : 0);
    if (pointwise) conv2d(name + ".pointwise", out, out);
    // The normalisation is written unconditionally here, so its presence byte is a constant.
    out_.u8(1);
    batch_norm(name + ".norm", out);
  }

  void conv_norm_act_pixel_shuffle(const std::string& name, std::size_t channels, KernelSize kernel,
                                   bool separable) {
    // A separable block filters each channel on its own, and its pointwise stage then doubles the
    // channel count to match the normalisation. Unlike conv_norm_act, the choice depends on the
    // flag alone and no presence byte precedes the normalisation.
    const std::size_t per_group = separable ? 1 : channels;
    conv2d(name + ".conv", channels, per_group * kernel.time * kernel.freq);
    out_.u8(separable ? 1 : 0);
    if (separable) conv2d(name + ".pointwise", 2 * channels, channels);
    batch_norm(name + ".norm", 2 * channels);
  }

  // Splits a linear layer into equal independent blocks: 512 inputs, 256 outputs and 8 groups give
  // eight 64 by 32 weights with 32 biases each. Both sizes must be multiples of groups, which
  // check_config ensures, otherwise the divisions would drop elements.
  void grouped_linear(const std::string& name, std::size_t in, std::size_t out, std::size_t groups) {
    out_.varint(groups);
    for (std::size_t g = 0; g < LINEAR_SLOTS; ++g) {
      // The number of slots is fixed, so unused ones still write a 0 byte; skipping them would
      // shift everything that follows.
      out_.u8(g < groups ? 1 : 0);
      if (g >= groups) continue;
      const std::string prefix = name + "." + std::to_string(g);
      tensor(prefix + ".weight", {in / groups, out / groups}, TensorRole::LinearWeight, in / groups);
      out_.u8(1);
      tensor(prefix + ".bias", {out / groups}, TensorRole::LinearBias, in / groups);
    }
  }

  // Writes an input projection, the GRU layers and an optional output projection. Since the
  // projection already maps in to hidden, the first layer has the same shapes as later ones. An
  // output of 0 means no output projection, leaving just its 0 byte.
  void squeezed_gru(const std::string& name, std::size_t in, std::size_t hidden, std::size_t layers,
                    std::size_t groups, std::size_t output) {
    grouped_linear(name + ".input", in, hidden, groups);
    out_.varint(layers);
    for (std::size_t l = 0; l < GRU_SLOTS; ++l) {
      out_.u8(l < layers ? 1 : 0);
      if (l >= layers) continue;
      const std::string prefix = name + ".gru." + std::to_string(l);
      // A GRU has two gates and a candidate state, hence three times hidden in one matrix.
      tensor(prefix + ".weight_ih", {hidden, 3 * hidden}, TensorRole::GruWeight, hidden);
      tensor(prefix + ".weight_hh", {hidden, 3 * hidden}, TensorRole::GruWeight, hidden);
      out_.u8(1);
      tensor(prefix + ".bias_ih", {3 * hidden}, TensorRole::GruBias, hidden);
      out_.u8(1);
      tensor(prefix + ".bias_hh", {3 * hidden}, TensorRole::GruBias, hidden);
    }
    out_.u8(output != 0 ? 1 : 0);
    if (output != 0) grouped_linear(name + ".output", hidden, output, groups);
  }

  // Empties the encoder's list, so call it once, after the last record. region_end stays valid
  // afterwards.
  std::vector<TensorSpec> take_tensors() { return std::move(tensors_); }
  std::size_t region_end() const { return region_end_; }

 private:
  // An absent tensor leaves only its 0 byte: it takes no room in the data region and gets no
  // TensorSpec, so the trained-weights check does not expect it.
  void optional_tensor(bool present, std::string name, std::vector<std::size_t> shape, TensorRole role,
                       std::size_t fan_in) {
    out_.u8(present ? 1 : 0);
    if (present) tensor(std::move(name), std::move(shape), role, fan_in);
  }

  // The caller's writer, which must outlive the encoder. encode_definition also writes to it
  // directly, so the order of calls on both decides the byte order.
  ByteWriter& out_;
  bool conv_bias_;
  std::vector<TensorSpec> tensors_;
  // End of the last tensor placed, before rounding; it becomes the length of the data region.
  std::size_t region_end_ = 0;
};

// The values carry no names or tags, so their order is the format. Inserting or swapping one
// changes the meaning of the bytes after it.
void write_config(ByteWriter& out, const NetworkConfig& c) {
  for (std::size_t v : {c.fft_size, c.hop_size, c.erb_bands, c.df_bins, c.df_order, c.df_lookahead,
                        c.conv_lookahead, c.input_conv_kernel.time, c.input_conv_kernel.freq,
                        c.conv_kernel.time, c.conv_kernel.freq, c.conv_channels}) {
    out.varint(v);
  }
  out.boolean(c.separable_convs);
  out.varint(static_cast<std::uint32_t>(c.upsample));
  for (std::size_t v : {c.emb_hidden, c.enc_gru_layers, c.erb_gru_layers, c.df_gru_layers,
                        c.linear_groups}) {
    out.varint(v);
  }
  out.varint(static_cast<std::uint32_t>(c.erb_output_activation));
  out.varint(static_cast<std::uint32_t>(c.df_output_activation));
}

// Returns a message for the first rule broken, or nothing when the encoder can write the
// configuration.
std::optional<std::string> check_config(const ModelDescription& model) {
  const NetworkConfig& c = model.config;
  const std::size_t g = c.linear_groups;
  // This comes first because the size check below divides by g, and a zero would be undefined
  // behaviour there.
  if (g < 1 || g > LINEAR_SLOTS) return "linear_groups must be 1 to 8";
  // Extra layers would be counted in the definition but have no slot to be written to.
  if (c.enc_gru_layers > GRU_SLOTS || c.erb_gru_layers > GRU_SLOTS || c.df_gru_layers > GRU_SLOTS) {
    return "a squeezed GRU has at most 2 layers";
  }
  if (c.erb_bands < 1 || c.erb_bands > model.num_bins) return "erb_bands must be 1 to num_bins";
  if (c.conv_channels < 1 || c.emb_hidden < 1) return "conv_channels and emb_hidden must be positive";
  const std::size_t ch = c.conv_channels;
  const std::size_t emb = ch * c.erb_bands / 4;
  // These are the input and output sizes that encode_definition passes to grouped linears, so a
  // change there needs one here. With 8 groups, a df_order of 5 and 97 df_bins, the last size is
  // 970, which leaves a remainder of 2 and is refused.
  for (std::size_t size : {ch * c.df_bins / 2, emb, 2 * emb, c.emb_hidden, 2 * c.df_order * c.df_bins}) {
    if (size % g != 0) return "grouped linear sizes must be multiples of linear_groups";
  }
  return std::nullopt;
}

// splitmix64: the same sequence on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Uniform in [lo, hi).
  float uniform(double lo, double hi) {
    // The addition and multiplications are meant to wrap modulo 2^64, which unsigned arithmetic
    // guarantees.
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Keeps the top 53 bits, which a double holds exactly, and scales them into [0, 1).
    const double unit = static_cast<double>(z >> 11) * 0x1.0p-53;
    return static_cast<float>(lo + (hi - lo) * unit);
  }

 private:
  std::uint64_t state_;
};

// Sets values by role first, then overrides two tensors by name. The names must match those built
// in encode_definition; after a rename the override would silently stop applying.
void fill_placeholder(const TensorSpec& t, const NetworkConfig& c, std::span<float> values) {
  switch (t.role) {
    case TensorRole::NormScale:
    case TensorRole::NormVariance:
      std::fill(values.begin(), values.end(), 1.0f);
      break;
    default:
      std::fill(values.begin(), values.end(), 0.0f);
      break;
  }
  if (t.name == "erb_mask_output.norm.bias") {
    std::fill(values.begin(), values.end(), 20.0f);
  } else if (t.name == "df_pathway.norm.bias" && c.df_order > c.df_lookahead) {
    // With a df_order of 5 and a df_lookahead of 2 the target tap is 2, so element 4 becomes 1.
    // The condition above keeps this unsigned subtraction from wrapping.
    const std::size_t target_tap = c.df_order - c.df_lookahead - 1;
    if (2 * target_tap < values.size()) values[2 * target_tap] = 1.0f;
  }
}

void fill_random(const TensorSpec& t, Random& rng, std::span<float> values) {
  double lo = 0.0;
  double hi = 0.0;
  switch (t.role) {
    case TensorRole::ConvWeight:
    case TensorRole::ConvBias:
    case TensorRole::LinearWeight:
    case TensorRole::LinearBias:
    case TensorRole::GruWeight:
    case TensorRole::GruBias:
      // A fan_in of 64 gives the range -0.125 to 0.125, so wider layers start with smaller values.
      hi = 1.0 / std::sqrt(static_cast<double>(t.fan_in));
      lo = -hi;
      break;
    case TensorRole::NormScale:
    case TensorRole::NormVariance:
      lo = 0.5;
      hi = 1.5;
      break;
    case TensorRole::NormShift:
    case TensorRole::NormMean:
      lo = -0.1;
      hi = 0.1;
      break;
    case TensorRole::ErbFilterbank:
    case TensorRole::ErbInverse:
      // The ERB matrices are computed rather than drawn, so they leave the values alone and
      // consume no random numbers.
      return;
  }
  for (float& v : values) v = rng.uniform(lo, hi);
}

}  // namespace

// Writes the scalars, the configuration, the tensor records and the trailing optional values
// through one writer. Without a network the configuration and records are skipped, which leaves an
// empty tensor list and a data region of length 0.
zubrik::Result<EncodedDefinition, std::string> encode_definition(const ModelDescription& model) {
  ByteWriter out;
  for (std::uint64_t v : {model.persistent_arena_bytes, model.stack_arena_bytes, model.heap_arena_bytes}) {
    out.varint(v);
  }
  for (std::uint32_t v : {model.sample_rate, model.num_bins, model.delay_hops}) out.varint(v);
  out.varint(static_cast<std::uint32_t>(model.network));

  DefinitionEncoder enc(out, model.conv_bias);
  if (model.network != NetworkKind::NoNetwork) {
    // Must run before the records are written, since the encoder relies on these limits and does
    // no checks of its own. On failure the partly filled writer is dropped.
    if (auto problem = check_config(model)) return zubrik::fail(*problem);
    const NetworkConfig& c = model.config;
    write_config(out, c);
    const std::size_t ch = c.conv_channels;
    const std::size_t e = c.erb_bands;
    const std::size_t b = model.num_bins;
    const std::size_t h = c.emb_hidden;
    const std::size_t g = c.linear_groups;
    const bool sep = c.separable_convs;
    const KernelSize k = c.conv_kernel;
    const KernelSize one{1, 1};

    // The calls from here to erb_inverse fix both the record order and the tensor positions, so
    // moving one shifts later offsets. With 161 bins and 32 bands this matrix takes 20608 bytes, a
    // multiple of 64, and the next tensor starts right there.
    enc.tensor("erb_filterbank", {b, e}, TensorRole::ErbFilterbank, b);
    enc.conv_norm_act("erb_conv0", 1, ch, c.input_conv_kernel, sep);
    enc.conv_norm_act("erb_conv1", ch, ch, k, sep);
    enc.conv_norm_act("erb_conv2", ch, ch, k, sep);
    enc.conv_norm_act("erb_conv3", ch, ch, k, sep);
    enc.conv_norm_act("df_conv0", 2, ch, c.input_conv_kernel, sep);
    enc.conv_norm_act("df_conv1", ch, ch, k, sep);
    enc.grouped_linear("df_embedding", ch * c.df_bins / 2, ch * e / 4, g);
    // The input is twice the output size of df_embedding, and the final 0 leaves out the output
    // projection.
    enc.squeezed_gru("enc_gru", 2 * (ch * e / 4), h, c.enc_gru_layers, g, 0);
    enc.squeezed_gru("erb_gru", h, h, c.erb_gru_layers, g, ch * e / 4);
    enc.conv_norm_act("erb_pathway3", ch, ch, one, sep);
    enc.conv_norm_act("erb_decode3", ch, ch, k, sep);
    enc.conv_norm_act("erb_pathway2", ch, ch, one, sep);
    enc.conv_norm_act_pixel_shuffle("erb_decode2", ch, k, sep);
    enc.conv_norm_act("erb_pathway1", ch, ch, one, sep);
    enc.conv_norm_act_pixel_shuffle("erb_decode1", ch, k, sep);
    enc.conv_norm_act("erb_pathway0", ch, ch, one, sep);
    // One output channel makes the gcd 1, so this block is an ordinary convolution even in a
    // separable model.
    enc.conv_norm_act("erb_mask_output", ch, 1, k, sep);
    enc.squeezed_gru("df_gru", h, h, c.df_gru_layers, g, 0);
    // Two channels per tap, for the real and imaginary parts.
    enc.conv_norm_act("df_pathway", ch, 2 * c.df_order, one, sep);
    enc.grouped_linear("df_output", h, 2 * c.df_order * c.df_bins, g);
    enc.tensor("erb_inverse", {e, b}, TensorRole::ErbInverse, e);
  }

  const std::optional<float>* trailing[] = {&model.default_enhancement_level, &model.speech_gate_blend};
  // The fields are positional: with trailing_fields at 1 only default_enhancement_level is
  // written, and values above 2 act as 2. A field that is written but has no value is a lone 0
  // byte.
  for (std::size_t i = 0; i < model.trailing_fields && i < 2; ++i) {
    out.u8(trailing[i]->has_value() ? 1 : 0);
    if (trailing[i]->has_value()) out.f32_le(**trailing[i]);
  }

  EncodedDefinition encoded;
  encoded.data_region_len = enc.region_end();
  encoded.tensors = enc.take_tensors();
  encoded.bytes = out.take();
  return encoded;
}

// Produces the values tensor by tensor and copies them to the offsets the encoder chose. The ERB
// matrices are computed from the band widths for every kind of source, even trained weights.
std::vector<std::uint8_t> make_data_region(const ModelDescription& model,
                                           const EncodedDefinition& definition,
                                           const WeightSource& weights) {
  // Starting from zeros gives the alignment gaps between tensors a fixed content, so equal inputs
  // give equal checksums.
  std::vector<std::uint8_t> region(definition.data_region_len, 0);
  std::vector<std::size_t> widths;
  if (model.network != NetworkKind::NoNetwork) {
    widths = erb_band_widths(model.sample_rate, model.num_bins, model.config.erb_bands);
  }
  // One generator serves the whole region in file order, so adding or resizing a randomly filled
  // tensor changes the values of those after it.
  Random rng(weights.seed);
  std::vector<float> values;
  for (const TensorSpec& t : definition.tensors) {
    if (t.role == TensorRole::ErbFilterbank) {
      values = erb_filterbank(widths);
    } else if (t.role == TensorRole::ErbInverse) {
      values = erb_inverse(widths);
    } else if (weights.kind == WeightSource::Kind::Trained) {
      const auto found = weights.trained->find(t.name);
      // write_model has already reported a missing name as an error through check_trained; this
      // covers direct callers.
      NRV_ASSERT(found != weights.trained->end(), "trained weights lack tensor %s", t.name.c_str());
      values = found->second;
    } else {
      values.assign(t.elements, 0.0f);
      if (weights.kind == WeightSource::Kind::Placeholder) {
        fill_placeholder(t, model.config, values);
      } else {
        fill_random(t, rng, values);
      }
    }
    // The copy below uses the size of values, so a longer vector would run into the next tensor or
    // past the region.
    NRV_ASSERT(values.size() == t.elements, "tensor %s has %zu values for %zu elements", t.name.c_str(),
               values.size(), t.elements);
    // The callback receives a span, so it can change values but not their number. It also sees the
    // ERB matrices.
    if (weights.adjust) weights.adjust(t, values);
    // Little-endian f32, which is the host's order on the targets we build for.
    static_assert(std::endian::native == std::endian::little);
    // An empty vector may hand out a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (!values.empty()) std::memcpy(region.data() + t.region_offset, values.data(), values.size() * 4);
  }
  return region;
}

std::vector<std::uint8_t> covered_header(const HeaderFields& fields) {
  ByteWriter out;
  out.bytes(fields.magic);
  out.varint(fields.version);
  out.varint(fields.name.size());
  // The name is written as raw bytes after its length, so it may contain zeros.
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(fields.name.data()), fields.name.size()));
  out.varint(fields.body_len, fields.body_len_form);
  out.varint(fields.body_crc32, fields.body_crc32_form);
  return out.take();
}

std::vector<std::uint8_t> encode_header(const HeaderFields& fields) {
  const std::vector<std::uint8_t> covered = covered_header(fields);
  ByteWriter header;
  header.bytes(covered);
  // An explicit header_crc32 is written as given, which lets a caller store a checksum that does
  // not match.
  header.varint(fields.header_crc32.value_or(crc32_of(covered)), fields.header_crc32_form);
  header.bytes(fields.extra_bytes);
  NRV_ASSERT(header.size() <= 0xffff, "header of %zu bytes does not fit its length field", header.size());
  ByteWriter out;
  // The length leaves out its own two bytes: a 40-byte header returns 42 bytes, starting with 40
  // and 0.
  out.u16_le(static_cast<std::uint16_t>(header.size()));
  out.bytes(header.data());
  return out.take();
}

ModelFileBytes assemble_model_file(const std::string& name, std::span<const std::uint8_t> definition,
                                   std::span<const std::uint8_t> data_region,
                                   const ContainerOptions& options) {
  HeaderFields fields;
  fields.magic = options.magic;
  fields.version = options.version;
  fields.name = name;
  fields.body_len_form = options.body_len_form;
  fields.body_crc32_form = options.body_crc32_form;
  fields.header_crc32_form = options.header_crc32_form;

  // The header's length decides the padding, hence the body and both checksums.
  // So reserve the widest each varint can take (body_len at an upper bound of
  // its value); an encoding that comes out narrower leaves zero bytes that
  // readers skip at the end of the header.
  const std::size_t def_len = definition.size() + options.definition_suffix.size();
  // The 4 is the u32 that holds def_len, which belongs to the body and is covered by its checksum.
  const std::size_t body_core = 4 + def_len;
  // 63 is the most padding there can be, so the real body_len is never larger than this value.
  fields.body_len = body_core + 63 + data_region.size();
  fields.body_crc32 = 0xffffffffu;
  const std::size_t room = covered_header(fields).size() + varint_width(0xffffffffu, options.header_crc32_form);

  ContainerLayout layout;
  layout.header_len = room + options.extra_header_bytes.size();
  layout.def_len = def_len;
  const std::size_t body_start = 2 + layout.header_len;
  const std::size_t def_end = body_start + body_core;
  // If the definition ends at 130, 62 bytes of padding put the data at 192. The outer remainder
  // turns 64 into 0 when the end is already aligned, as at 128. Since the region starts on a
  // multiple of 64, tensors aligned within it are aligned in the file too.
  layout.padding = (64 - def_end % 64) % 64;
  layout.data_offset = def_end + layout.padding;

  // The header area holds zeros until the finished header is copied over it.
  std::vector<std::uint8_t> file(body_start, 0);
  file.reserve(layout.data_offset + data_region.size());
  ByteWriter def_len_bytes;
  def_len_bytes.u32_le(static_cast<std::uint32_t>(def_len));
  file.insert(file.end(), def_len_bytes.data().begin(), def_len_bytes.data().end());
  file.insert(file.end(), definition.begin(), definition.end());
  file.insert(file.end(), options.definition_suffix.begin(), options.definition_suffix.end());
  file.insert(file.end(), layout.padding, options.padding_byte);
  file.insert(file.end(), data_region.begin(), data_region.end());
  for (const ByteOverride& o : options.overrides) {
    // An override marked before_checksums that points into the header is ignored, both here and in
    // the last loop.
    if (o.before_checksums && o.offset >= body_start && o.offset < file.size()) file[o.offset] = o.value;
  }
  // Body length and checksum are taken after the overrides, so both describe the bytes as changed.
  fields.body_len = file.size() - body_start;
  fields.body_crc32 = crc32_of(std::span(file).subspan(body_start));

  if (options.header_crc32_below) {
    // Vary the name's last six bytes (letters, digits, '-', '_') until the
    // checksum falls below the bound.
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    NRV_ASSERT(name.size() >= 6, "header_crc32_below needs a name of at least 6 bytes");
    std::vector<std::uint8_t> covered = covered_header(fields);
    // The covered bytes end with the name, body_len and body_crc32, so stepping back over the two
    // varints and six more bytes finds the part of the name to vary.
    const std::size_t tail = covered.size() - varint_width(fields.body_len, fields.body_len_form) -
                             varint_width(fields.body_crc32, fields.body_crc32_form) - 6;
    // The checksum of the unchanging front is computed once, and each attempt continues from it
    // over the short tail.
    const uLong prefix_crc = crc32_z(crc32_z(0, nullptr, 0), covered.data(), tail);
    for (std::uint64_t n = 0;; ++n) {
      NRV_ASSERT(n < (std::uint64_t{1} << 36), "no name gives a header checksum below the bound");
      // Each character takes six bits of n, so six characters give the 2^36 candidates of the
      // limit above. For n = 65 the name ends in BBAAAA. A bound of 65536 takes about 65536
      // attempts on average.
      for (std::size_t i = 0; i < 6; ++i) covered[tail + i] = ALPHABET[(n >> (6 * i)) & 63];
      const auto crc =
          static_cast<std::uint32_t>(crc32_z(prefix_crc, covered.data() + tail, covered.size() - tail));
      if (crc < *options.header_crc32_below) {
        // The replacement has the same length, so the reserved room and the layout still hold.
        fields.name.replace(name.size() - 6, 6, reinterpret_cast<const char*>(covered.data() + tail), 6);
        break;
      }
    }
  }

  // Unused room becomes ignored bytes ahead of the requested extra bytes.
  fields.extra_bytes.clear();
  // A trial encoding without extra bytes shows how much of the room is really used. If room is 60
  // and used is 58, two zero bytes follow header_crc32.
  const std::size_t used = encode_header(fields).size() - 2;
  NRV_ASSERT(used <= room, "header fields exceed their reserved room");
  fields.extra_bytes.assign(room - used, 0);
  fields.extra_bytes.insert(fields.extra_bytes.end(), options.extra_header_bytes.begin(),
                            options.extra_header_bytes.end());
  // Extra bytes lie outside the covered part, so this second encoding has the same checksum as the
  // trial.
  const std::vector<std::uint8_t> header = encode_header(fields);
  NRV_ASSERT(header.size() == body_start, "header is %zu bytes, expected %zu", header.size(), body_start);
  std::copy(header.begin(), header.end(), file.begin());

  for (const ByteOverride& o : options.overrides) {
    // Applied after both checksums are stored and without updating them, so a changed byte can
    // make the file inconsistent.
    if (!o.before_checksums && o.offset < file.size()) file[o.offset] = o.value;
  }
  return {std::move(file), layout};
}

namespace {

// Trained values must cover the model's tensors exactly: a name missing, left
// over or of another size means the file was trained for another model.
std::optional<std::string> check_trained(const EncodedDefinition& definition, const TensorValues& trained) {
  std::size_t used = 0;
  for (const TensorSpec& t : definition.tensors) {
    // These matrices are never taken from trained values. If the trained set contains them, they
    // count as left over and the final comparison fails.
    if (t.role == TensorRole::ErbFilterbank || t.role == TensorRole::ErbInverse) continue;
    const auto found = trained.find(t.name);
    if (found == trained.end()) return "trained weights lack tensor " + t.name;
    if (found->second.size() != t.elements) {
      return "trained tensor " + t.name + " has " + std::to_string(found->second.size()) + " values, the model " +
             std::to_string(t.elements);
    }
    ++used;
  }
  // Every tensor that reaches the counter matched a name, so a larger trained set must hold names
  // the model lacks.
  if (used != trained.size()) return "trained weights hold tensors this model does not have";
  return std::nullopt;
}

}  // namespace

zubrik::Result<WrittenModel, std::string> write_model(const ModelDescription& model,
                                                      const WeightSource& weights,
                                                      const ContainerOptions& options) {
  auto encoded = encode_definition(model);
  if (!encoded.ok()) return zubrik::fail(encoded.error());
  if (weights.kind == WeightSource::Kind::Trained) {
    // Checking before the region is filled turns a mismatch into an error the caller can handle
    // instead of a failed assertion.
    if (auto problem = check_trained(*encoded, *weights.trained)) return zubrik::fail(*problem);
  }
  const std::vector<std::uint8_t> region = make_data_region(model, *encoded, weights);
  ModelFileBytes file = assemble_model_file(model.name, encoded->bytes, region, options);
  WrittenModel written;
  written.bytes = std::move(file.bytes);
  written.layout = file.layout;
  written.tensors = std::move(encoded->tensors);
  // Counts values only, so it can be smaller than the data region: a 12-byte tensor followed by
  // another leaves a 52-byte gap that is not included.
  for (const TensorSpec& t : written.tensors) written.data_bytes_used += t.elements * sizeof(float);
  return written;
}

std::uint64_t recurrent_state_bytes(const NetworkConfig& config) {
  std::uint64_t total = 0;
  for (std::size_t layers : {config.enc_gru_layers, config.erb_gru_layers, config.df_gru_layers}) {
    // Each GRU is rounded on its own. With a hidden size of 100 and 1, 2 and 2 layers, 400, 800
    // and 800 bytes become 448, 832 and 832, in total 2112. A GRU without layers adds nothing.
    total += round_up(layers * config.emb_hidden * sizeof(float), 64);
  }
  return total;
}

}  // namespace tools::model_writer
