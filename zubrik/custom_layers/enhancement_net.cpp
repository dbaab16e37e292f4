/*
 * Checks a network definition against its configuration, builds the layers, and runs one hop of
 * spectrum history through them. check_build and the constructor describe the same blocks through
 * shared helpers, so the two must change together. In forward the scaled history yields band and
 * low-bin features; the encoder turns them into skip tensors and an embedding, from which one
 * decoder makes band gains and the other filter taps. The taps filter the low bins of the target
 * frame, the gains then mask the merged frame, and the scaling is undone.
 */
#include "zubrik/custom_layers/enhancement_net.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "zubrik/assert.hpp"
#include "zubrik/custom_layers/complex_spectrogram_filter.hpp"
#include "zubrik/custom_layers/conv2d_norm_act.hpp"
#include "zubrik/custom_layers/conv2d_norm_act_pixelshuffle.hpp"
#include "zubrik/custom_layers/df_decoder.hpp"
#include "zubrik/custom_layers/erb_decoder.hpp"
#include "zubrik/custom_layers/erb_features.hpp"
#include "zubrik/custom_layers/erb_mask.hpp"
#include "zubrik/custom_layers/grouped_linear.hpp"
#include "zubrik/custom_layers/squeezed_gru.hpp"
#include "zubrik/tensor/ops/kernels/dispatch.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::custom_layers {

using layers::Activation;
using tensor::SLICE_END;
using tensor::Tensor;

// Picks the history frames the input convolutions see. With df_order 5, both lookaheads 2 and
// kernel time 3, end is 5 - 2 + 2 = 5 and the range is [2, 5). The subtractions are unsigned, so
// check_config must have passed first, as it has when the constructor calls this.
FrameRange input_frame_range(const NetworkConfig& config) {
  const std::size_t end = config.df_order - config.df_lookahead + config.conv_lookahead;
  return {end - config.input_conv_kernel.time, end};
}

// The single frame being enhanced, df_lookahead frames before the newest: with df_order 5 and
// df_lookahead 2 it is frame 2, range [2, 3).
FrameRange target_frame_range(const NetworkConfig& config) {
  const std::size_t end = config.df_order - config.df_lookahead;
  return {end - 1, end};
}

// forward multiplies the history by this and divides its result by it again. A hop of 480 with an
// FFT size of 960 gives 960 / 921600 = 1/960.
float spectrum_scale(const NetworkConfig& config) {
  const auto hop = static_cast<float>(config.hop_size);
  const auto fft = static_cast<float>(config.fft_size);
  return (2.0f * hop) / (fft * fft);
}

namespace {

// e0 to e3 go to the ERB decoder, c0 to the deep-filter decoder, and emb to both.
struct EncoderOutput {
  Tensor e0, e1, e2, e3, c0, emb;
};

// Two convolution branches, one over band features and one over complex low bins, meet in a single
// embedding for the GRU.
struct Encoder {
  Conv2dNormAct erb_conv0;
  Conv2dNormAct erb_conv1;
  Conv2dNormAct erb_conv2;
  Conv2dNormAct erb_conv3;
  Conv2dNormAct df_conv0;
  Conv2dNormAct df_conv1;
  GroupedLinear df_embedding;  // followed by ReLU
  SqueezedGru enc_gru;

  // feat [1, 1, T, E] and dff [1, 2, T, D] are consumed.
  EncoderOutput forward(arena::Arenas& arenas, Tensor feat, Tensor dff) {
    // Every convolution reads a view: the skip paths of both decoders need the inputs later.
    Tensor e0 = erb_conv0.forward(arenas, feat.view());
    // The stride-2 stages shrink the band axis: 32 bands become 16 here and 8 after erb_conv2, and
    // erb_conv3 keeps 8.
    Tensor e1 = erb_conv1.forward(arenas, e0.view());
    Tensor e2 = erb_conv2.forward(arenas, e1.view());
    Tensor e3 = erb_conv3.forward(arenas, e2.view());
    Tensor c0 = df_conv0.forward(arenas, dff.view());
    Tensor c1 = df_conv1.forward(arenas, c0.view());

    // Channels move last before flattening so that each frame becomes one vector: 64 channels by
    // 48 bins give 3072 features, the input size df_embedding was built for.
    Tensor c1_flat = c1.permute({0, 2, 3, 1}, arenas);
    c1.release();
    c1_flat.flatten(2);
    Tensor cemb = df_embedding.forward(arenas, std::move(c1_flat));
    tensor::ops::relu_in_place(cemb);

    // The permuted tensor is separate from e3, which must stay intact for the ERB decoder.
    Tensor e3_flat = e3.permute({0, 2, 3, 1}, arenas);
    e3_flat.flatten(2);
    Tensor emb = tensor::ops::concat_on_axis(arenas, {&e3_flat, &cemb}, 2);
    emb = enc_gru.forward(arenas, std::move(emb));

    e3_flat.release();
    cemb.release();
    dff.release();
    feat.release();
    return {std::move(e0), std::move(e1), std::move(e2), std::move(e3), std::move(c0), std::move(emb)};
  }
};

// ---- build-time checks: a model whose tensors disagree with its configuration
// is refused before anything is built, rather than read out of bounds during a hop.
// They run in build order, which decides the reason an inconsistent model gets ----

// Keeps the first failed requirement; later ones are not evaluated into it.
class Checks {
 public:
  bool ok() const { return !message_; }
  const std::optional<std::string>& message() const { return message_; }

  // Returns true only if this condition holds and no earlier one failed, so callers can use it to
  // decide whether to go on. Text past 511 characters is cut. The arguments are evaluated even
  // when the condition holds or an earlier failure is kept.
  [[gnu::format(printf, 3, 4)]] bool require(bool condition, const char* format, ...) {
    if (condition || message_) return condition && ok();
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message_ = text;
    return false;
  }

 private:
  std::optional<std::string> message_;
};

void expect_shape(Checks& checks, const std::string& name, const Tensor& t,
                  std::initializer_list<std::size_t> expected) {
  const auto actual = t.shape();
  const bool same = std::equal(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (!checks.require(same, "Model tensor %s has shape %s, but the network configuration implies %s", name.c_str(),
                      tensor::format_shape(actual).c_str(),
                      tensor::format_shape({expected.begin(), expected.size()}).c_str())) {
    return;
  }
  // A matching shape does not rule out gaps between elements or a short buffer, so the layout and
  // the backing length are checked as well.
  checks.require(t.is_contiguous() && t.len() >= t.numel(),
                 "Model tensor %s must lie contiguously within its %zu elements", name.c_str(), t.len());
}

// taps is the number of weights per output channel: input channels per group times the kernel
// area. The bias is optional, and when present has one value per output channel.
void check_conv(Checks& checks, const std::string& name, const layers::Conv2dParams& params, std::size_t out,
                std::size_t taps) {
  expect_shape(checks, name + ".weight", params.weight, {out, taps});
  if (params.bias) expect_shape(checks, name + ".bias", *params.bias, {out});
}

void check_norm(Checks& checks, const std::string& name, const layers::BatchNorm2dParams& params,
                std::size_t channels) {
  expect_shape(checks, name + ".weight", params.weight, {channels});
  expect_shape(checks, name + ".bias", params.bias, {channels});
  expect_shape(checks, name + ".running_mean", params.running_mean, {channels});
  expect_shape(checks, name + ".running_var", params.running_var, {channels});
}

// Each group is a separate linear layer over its share of the input and output: with 512 in, 256
// out and 8 groups every weight must be [64, 32]. The divisions are exact because check_config has
// already required the group count to divide the sizes passed here.
void check_grouped_linear(Checks& checks, const std::string& name, const GroupedLinearParams& params,
                          const GroupedLinearConfig& config) {
  if (!checks.require(config.groups >= 1 && config.groups <= MAX_LINEAR_GROUPS,
                      "GroupedLinear needs 1 to %zu groups, got %zu", MAX_LINEAR_GROUPS, config.groups)) {
    return;
  }
  const std::size_t in = config.input_size / config.groups;
  const std::size_t out = config.output_size / config.groups;
  for (std::size_t g = 0; g < config.groups; ++g) {
    if (!checks.require(params.layers[g].has_value(), "Item should exist")) return;
    const std::string group = name + ".layers[" + std::to_string(g) + "]";
    expect_shape(checks, group + ".weight", params.layers[g]->weight, {in, out});
    if (params.layers[g]->bias) expect_shape(checks, group + ".bias", *params.layers[g]->bias, {out});
  }
}

// Shared by check_build and the constructor, so a block is checked with the settings it is built
// with. With time_pad false the lookahead has no effect in Conv2dNormAct.
Conv2dNormActConfig block_config(KernelSize kernel, std::size_t in, std::size_t out, std::size_t lookahead,
                                 std::size_t fstride, Activation activation, bool time_pad, bool separable) {
  return {
      .kernel_t = kernel.time,
      .kernel_f = kernel.freq,
      .in_channels = in,
      .out_channels = out,
      .lookahead = lookahead,
      .fstride = fstride,
      .dilation = 1,
      .activation = activation,
      .fpad = true,
      .time_pad = time_pad,
      .separable = separable,
  };
}

// Repeats the group and pointwise decisions of the Conv2dNormAct constructor, so a change to
// either must be made in both. For 64 to 64 channels, separable, kernel 3x3: 64 groups, 1 channel
// per group, 9 taps, conv weight [64, 9] and pointwise weight [64, 64].
void check_conv_block(Checks& checks, const std::string& name, const Conv2dNormActConfig& config,
                      const Conv2dNormActParams& params) {
  if (!checks.ok()) return;
  const std::size_t out = config.out_channels;
  const std::size_t groups = config.separable ? std::gcd(config.in_channels, out) : 1;
  // gcd is 0 only when both channel counts are 0; the guard avoids dividing by it.
  std::size_t taps = groups == 0 ? 0 : config.in_channels / groups;
  if (!checks.require(!__builtin_mul_overflow(taps, config.kernel_t, &taps) &&
                          !__builtin_mul_overflow(taps, config.kernel_f, &taps),
                      "Conv2d kernel %zux%zu over %zu channels per group has too many taps", config.kernel_t,
                      config.kernel_f, config.in_channels)) {
    return;
  }
  check_conv(checks, name + ".conv", params.conv, out, taps);
  const bool pointwise = config.separable && groups != 1 && (config.kernel_t != 1 || config.kernel_f != 1);
  if (!checks.require(!pointwise || params.pointwise.has_value(),
                      "Conv2dNormAct is configured with a separable layer but no weights were provided")) {
    return;
  }
  if (pointwise) check_conv(checks, name + ".pointwise", *params.pointwise, out, out);
  if (params.norm) check_norm(checks, name + ".norm", *params.norm, out);
}

// The first convolution is depthwise, so its taps are just the kernel area. The pointwise stage
// doubles the channels, which the normalisation then covers: 64 channels need pointwise weights
// [128, 64] and norm vectors of 128.
void check_upsample_block(Checks& checks, const std::string& name, const NetworkConfig& config,
                          const Conv2dNormActPixelShuffleParams& params) {
  if (!checks.ok()) return;
  const std::size_t ch = config.conv_channels;
  const KernelSize kernel = config.conv_kernel;
  // Only the separable block can run.
  if (!checks.require(config.separable_convs,
                      "Conv2dNormActPixelShuffle without separable convolutions is not supported: its convolution "
                      "would not yield the %zu channels the shuffle needs",
                      PIXEL_SHUFFLE_FACTOR * ch)) {
    return;
  }
  check_conv(checks, name + ".conv", params.conv, ch, kernel.time * kernel.freq);
  if (params.pointwise) check_conv(checks, name + ".pointwise", *params.pointwise, PIXEL_SHUFFLE_FACTOR * ch, ch);
  check_norm(checks, name + ".norm", params.norm, PIXEL_SHUFFLE_FACTOR * ch);
}

// Covers the grouped input layer, the GRU stack and the optional grouped output. Weights and
// biases hold three GRU parts side by side, hence 3 * h: a hidden size of 256 needs weights [256,
// 768] and biases of 768.
void check_squeezed_gru(Checks& checks, const std::string& name, const SqueezedGruConfig& config,
                        const SqueezedGruParams& params) {
  if (!checks.ok()) return;
  const std::size_t h = config.hidden_size;
  check_grouped_linear(checks, name + ".input", params.input, {config.input_size, h, config.linear_groups});
  if (!checks.require(config.num_layers >= 1, "SqueezedGru needs at least one GRU layer")) return;
  // Layer by layer, as the builder goes: a missing layer below the limit is
  // reported before a count above it.
  for (std::size_t l = 0; l < config.num_layers; ++l) {
    if (!checks.require(l < layers::MAX_GRU_LAYERS, "SqueezedGru supports at most %zu GRU layers, configured with %zu",
                        layers::MAX_GRU_LAYERS, config.num_layers)) {
      return;
    }
    const auto& layer = params.gru.layers[l];
    // The chain stops at the first absent part, so the optionals are dereferenced below only when
    // all of them are present.
    if (!checks.require(layer.has_value(), "GruParams missing layer parameters") ||
        !checks.require(layer->bias_ih.has_value(),
                        "GRU layer was configured with bias but no input-hidden bias was provided") ||
        !checks.require(layer->bias_hh.has_value(),
                        "GRU layer was configured with bias but no hidden-hidden bias was provided")) {
      return;
    }
    const std::string prefix = name + ".gru.layers[" + std::to_string(l) + "]";
    expect_shape(checks, prefix + ".weight_ih", layer->weight_ih, {h, 3 * h});
    expect_shape(checks, prefix + ".weight_hh", layer->weight_hh, {h, 3 * h});
    expect_shape(checks, prefix + ".bias_ih", *layer->bias_ih, {3 * h});
    expect_shape(checks, prefix + ".bias_hh", *layer->bias_hh, {3 * h});
  }
  if (!config.has_output) return;
  if (!checks.require(params.output.has_value(), "No weights provided for output GroupedLinear layer")) return;
  check_grouped_linear(checks, name + ".output", *params.output, {h, config.output_size, config.linear_groups});
}

// An output_size of 0 means no output layer, which leaves the result emb_hidden wide; enc_gru and
// df_gru use this, and the GRUs of both decoders take an embedding of that width.
SqueezedGruConfig gru_config(std::size_t input_size, const NetworkConfig& config, std::size_t num_layers,
                             std::size_t output_size) {
  return {
      .has_output = output_size != 0,
      .output_size = output_size,
      .num_layers = num_layers,
      .linear_groups = config.linear_groups,
      .batch_first = true,
      .linear_act = true,
      .input_size = input_size,
      .hidden_size = config.emb_hidden,
  };
}

// Larger sizes are refused so that no product of layer sizes can wrap.
constexpr std::size_t MAX_CONFIG_SIZE = std::size_t{1} << 16;

// What the forward pass needs of a configuration beyond its records: every
// history index in range and sizes that keep the two paths' shapes in step.
void check_config(Checks& checks, const NetworkConfig& c, const NetworkDefinition& definition) {
  // The range is [k - la + cl - kt, k - la + cl); it must satisfy 0 <= start < end <= k.
  const std::size_t k = c.df_order;
  const std::size_t la = c.df_lookahead;
  const std::size_t cl = c.conv_lookahead;
  const std::size_t kt = c.input_conv_kernel.time;
  // The order of the tests keeps the unsigned subtractions from wrapping: cl <= la comes before la
  // - cl, and that difference is known to be at most k before it is taken from k. With k 5, la 2,
  // cl 2 and kt 3 the last test is 3 <= 5.
  const bool input_range_ok = cl <= la && la - cl <= k && kt >= 1 && kt <= k - (la - cl);
  // Shown as the signed bounds they stand for (two's complement wrap-around).
  const std::size_t shown_end = k - la + cl;
  // The first failure ends the checks. A history of 2 with df_lookahead 3, no conv_lookahead and a
  // kernel time of 1 is reported as [-2, -1).
  if (!checks.require(input_range_ok, "Unsupported input frame range [%lld, %lld) over %zu history frames",
                      static_cast<long long>(shown_end - kt), static_cast<long long>(shown_end), c.df_order) ||
      !checks.require(c.df_lookahead < c.df_order,
                      "Unsupported target frame: df_lookahead %zu needs more than %zu history frames", c.df_lookahead,
                      c.df_order) ||
      !checks.require(c.erb_bands > 0 && c.erb_bands % 4 == 0,
                      "erb_bands must be a positive multiple of 4 (two stride-2 stages quarter the band axis), got %zu",
                      c.erb_bands) ||
      !checks.require(c.df_bins > 0 && c.df_bins % 2 == 0,
                      "df_bins must be positive and even (a stride-2 stage halves the deep-filter axis), got %zu",
                      c.df_bins) ||
      !checks.require(c.input_conv_kernel.freq % 2 == 1 && c.conv_kernel.freq % 2 == 1 && c.conv_kernel.time > 0,
                      "Convolution kernels need an odd frequency size to keep the frequency axis, got %zux%zu and "
                      "%zux%zu",
                      c.input_conv_kernel.time, c.input_conv_kernel.freq, c.conv_kernel.time, c.conv_kernel.freq) ||
      !checks.require(c.conv_channels > 0 && c.emb_hidden > 0,
                      "conv_channels and emb_hidden must be positive, got %zu and %zu", c.conv_channels,
                      c.emb_hidden)) {
    return;
  }
  // input_conv_kernel.time is not in the list because the range check already limits it to
  // df_order. At the limit the largest product formed below, 2 * df_order * df_bins, is 2^33, well
  // within a 64-bit size.
  for (std::size_t size : {c.erb_bands, c.df_bins, c.df_order, c.input_conv_kernel.freq, c.conv_kernel.time,
                           c.conv_kernel.freq, c.conv_channels, c.emb_hidden}) {
    if (!checks.require(size <= MAX_CONFIG_SIZE, "Network size %zu exceeds %zu", size, MAX_CONFIG_SIZE)) return;
  }
  const std::size_t g = c.linear_groups;
  // With 64 channels, 32 bands, 96 low bins and df_order 5 the three sizes are 512, 3072 and 960,
  // and 8 groups divide all of them. The divisions by 4 and 2 are exact thanks to the band and bin
  // checks above.
  const std::size_t erb_embedding = c.conv_channels * c.erb_bands / 4;
  const std::size_t df_embedding_in = c.conv_channels * c.df_bins / 2;
  const std::size_t coefficients = 2 * c.df_order * c.df_bins;
  if (!checks.require(g >= 1 && g <= MAX_LINEAR_GROUPS && erb_embedding % g == 0 && df_embedding_in % g == 0 &&
                          c.emb_hidden % g == 0 && coefficients % g == 0,
                      "linear_groups %zu must lie in 1..%zu and divide the grouped sizes %zu, %zu, %zu and %zu", g,
                      MAX_LINEAR_GROUPS, df_embedding_in, erb_embedding, c.emb_hidden, coefficients)) {
    return;
  }

  // The bin count is taken from the filterbank itself, which must be known to be a matrix before
  // dim(0) is read; the inverse then has to agree with it.
  const Tensor& filterbank = definition.erb_filterbank;
  if (!checks.require(filterbank.rank() == 2, "Model tensor erb_filterbank must be a matrix, got rank %zu",
                      filterbank.rank())) {
    return;
  }
  const std::size_t num_bins = filterbank.dim(0);
  expect_shape(checks, "erb_filterbank", filterbank, {num_bins, c.erb_bands});
  expect_shape(checks, "erb_inverse", definition.erb_inverse, {c.erb_bands, num_bins});
  checks.require(c.df_bins <= num_bins, "df_bins %zu exceeds the %zu spectrum bins", c.df_bins, num_bins);
}

// Every requirement of the build, in build order.
void check_build(Checks& checks, const NetworkConfig& c, const NetworkDefinition& d) {
  // Has to pass before anything else, since the sizes below are computed from values it bounds.
  check_config(checks, c, d);
  if (!checks.ok()) return;
  const std::size_t ch = c.conv_channels;
  const std::size_t erb_embedding = ch * c.erb_bands / 4;
  const bool sep = c.separable_convs;
  const KernelSize pointwise{1, 1};
  const auto relu = Activation::ReLU;

  // Input blocks are not padded in time, which reduces their kernel.time frames to one; the later
  // blocks pad the past and keep that one frame. With 1 input channel there is 1 group, so no
  // pointwise record is needed even when separable.
  check_conv_block(checks, "erb_conv0", block_config(c.input_conv_kernel, 1, ch, c.conv_lookahead, 1, relu, false, sep),
                   d.erb_conv0);
  check_conv_block(checks, "erb_conv1", block_config(c.conv_kernel, ch, ch, 0, 2, relu, true, sep), d.erb_conv1);
  check_conv_block(checks, "erb_conv2", block_config(c.conv_kernel, ch, ch, 0, 2, relu, true, sep), d.erb_conv2);
  check_conv_block(checks, "erb_conv3", block_config(c.conv_kernel, ch, ch, 0, 1, relu, true, sep), d.erb_conv3);
  check_conv_block(checks, "df_conv0", block_config(c.input_conv_kernel, 2, ch, c.conv_lookahead, 1, relu, false, sep),
                   d.df_conv0);
  check_conv_block(checks, "df_conv1", block_config(c.conv_kernel, ch, ch, 0, 2, relu, true, sep), d.df_conv1);
  if (checks.ok()) {
    check_grouped_linear(checks, "df_embedding", d.df_embedding, {ch * c.df_bins / 2, erb_embedding, c.linear_groups});
  }
  check_squeezed_gru(checks, "enc_gru", gru_config(2 * erb_embedding, c, c.enc_gru_layers, 0), d.enc_gru);
  check_squeezed_gru(checks, "erb_gru", gru_config(c.emb_hidden, c, c.erb_gru_layers, erb_embedding), d.erb_gru);
  if (!checks.ok() || !checks.require(c.upsample != UpsampleConv::Transposed,
                                      "not implemented: Transposed upsampling convolution not supported yet")) {
    return;
  }
  // The skip convolutions are 1x1, so they need no pointwise record; separable ones are depthwise
  // with a single tap per channel.
  for (const auto& [name, params] : {std::pair{"erb_pathway3", &d.erb_pathway3}, std::pair{"erb_pathway2", &d.erb_pathway2},
                                     std::pair{"erb_pathway1", &d.erb_pathway1}, std::pair{"erb_pathway0", &d.erb_pathway0}}) {
    check_conv_block(checks, name, block_config(pointwise, ch, ch, 0, 1, relu, true, sep), *params);
  }
  check_conv_block(checks, "erb_decode3", block_config(c.conv_kernel, ch, ch, 0, 1, relu, true, sep), d.erb_decode3);
  // Both pointwise records are required before either block's shapes are looked at, so a missing
  // one is reported first. Without sep, check_upsample_block refuses the model instead.
  if (sep) {
    for (const auto* params : {&d.erb_decode1, &d.erb_decode2}) {
      checks.require(params->pointwise.has_value(),
                     "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided");
    }
  }
  check_upsample_block(checks, "erb_decode2", c, d.erb_decode2);
  check_upsample_block(checks, "erb_decode1", c, d.erb_decode1);
  // One output channel means one group, so this is a full convolution over all ch channels even
  // when separable.
  check_conv_block(checks, "erb_mask_output",
                   block_config(c.conv_kernel, ch, 1, 0, 1, c.erb_output_activation, true, sep), d.erb_mask_output);
  // Its output channels are the real and imaginary tap values, 2 * df_order per bin, so that the
  // decoder can add them to the result of df_output.
  check_conv_block(checks, "df_pathway", block_config(pointwise, ch, 2 * c.df_order, 0, 1, relu, true, sep),
                   d.df_pathway);
  check_squeezed_gru(checks, "df_gru", gru_config(c.emb_hidden, c, c.df_gru_layers, 0), d.df_gru);
  if (checks.ok()) {
    check_grouped_linear(checks, "df_output", d.df_output, {c.emb_hidden, 2 * c.df_order * c.df_bins, c.linear_groups});
  }
}

Conv2dNormActPixelShuffle upsample_block(const NetworkConfig& config, const Conv2dNormActPixelShuffleParams& params) {
  return Conv2dNormActPixelShuffle({config.conv_kernel.time, config.conv_kernel.freq}, config.conv_channels,
                                   config.separable_convs, params);
}

}  // namespace

// Gives the caller the first reason to refuse a model, or nothing if the checks pass. The
// constructor runs check_build too but aborts on failure, so a definition from outside has to come
// through here first. The activation test is not part of check_build.
std::optional<std::string> network_refusal(const NetworkConfig& config, const NetworkDefinition& definition) {
  Checks checks;
  check_build(checks, config, definition);
  // The deep-filter decoder applies only these two; the forward pass asserts it.
  checks.require(config.df_output_activation == Activation::Tanh || config.df_output_activation == Activation::Linear,
                 "Unsupported activation %s in DfDecoder", layers::activation_name(config.df_output_activation));
  return checks.message();
}

struct EnhancementNet::Layers {
  Encoder encoder;
  ErbDecoder erb_decoder;
  DfDecoder df_decoder;
  // Points into the definition given to the constructor, which must therefore outlive the network;
  // the same holds for erb_inverse.
  const Tensor* erb_filterbank;  // [num_bins, E]
  bool log_erb;
  NetworkConfig config;
  const Tensor* erb_inverse;  // [E, num_bins]
  FrameRange input_frame_range;
  FrameRange target_frame_range;
  float spectrum_scale;
};

EnhancementNet::EnhancementNet(NetworkConfig c, const NetworkDefinition& d) {
  const auto refusal = [&] {
    Checks checks;
    check_build(checks, c, d);
    return checks.message();
  }();
  // The reason goes through %s, so that a percent sign in it is not taken as a placeholder.
  NRV_ASSERT(!refusal, "%s", refusal ? refusal->c_str() : "");
  const std::size_t ch = c.conv_channels;
  const std::size_t erb_embedding = ch * c.erb_bands / 4;
  const bool sep = c.separable_convs;
  const KernelSize pointwise{1, 1};
  const auto relu = Activation::ReLU;

  // The block_config, gru_config and size arguments here have their twins in check_build. A change
  // to one side alone would check shapes that the layers do not use.
  layers_.reset(new Layers{
      .encoder =
          Encoder{
              .erb_conv0 = Conv2dNormAct(block_config(c.input_conv_kernel, 1, ch, c.conv_lookahead, 1, relu, false, sep),
                                      d.erb_conv0),
              .erb_conv1 = Conv2dNormAct(block_config(c.conv_kernel, ch, ch, 0, 2, relu, true, sep),
                                      d.erb_conv1),
              .erb_conv2 = Conv2dNormAct(block_config(c.conv_kernel, ch, ch, 0, 2, relu, true, sep),
                                      d.erb_conv2),
              .erb_conv3 = Conv2dNormAct(block_config(c.conv_kernel, ch, ch, 0, 1, relu, true, sep),
                                      d.erb_conv3),
              .df_conv0 = Conv2dNormAct(block_config(c.input_conv_kernel, 2, ch, c.conv_lookahead, 1, relu, false, sep),
                                     d.df_conv0),
              .df_conv1 = Conv2dNormAct(block_config(c.conv_kernel, ch, ch, 0, 2, relu, true, sep),
                                     d.df_conv1),
              .df_embedding = GroupedLinear({ch * c.df_bins / 2, erb_embedding, c.linear_groups},
                                             d.df_embedding),
              .enc_gru = SqueezedGru(gru_config(2 * erb_embedding, c, c.enc_gru_layers, 0), d.enc_gru),
          },
      .erb_decoder =
          ErbDecoder{
              .erb_gru = SqueezedGru(gru_config(c.emb_hidden, c, c.erb_gru_layers, erb_embedding),
                                      d.erb_gru),
              .erb_pathway3 = Conv2dNormAct(block_config(pointwise, ch, ch, 0, 1, relu, true, sep),
                                          d.erb_pathway3),
              .erb_pathway2 = Conv2dNormAct(block_config(pointwise, ch, ch, 0, 1, relu, true, sep),
                                         d.erb_pathway2),
              .erb_pathway1 = Conv2dNormAct(block_config(pointwise, ch, ch, 0, 1, relu, true, sep),
                                         d.erb_pathway1),
              .erb_pathway0 = Conv2dNormAct(block_config(pointwise, ch, ch, 0, 1, relu, true, sep),
                                         d.erb_pathway0),
              .erb_decode3 = Conv2dNormAct(block_config(c.conv_kernel, ch, ch, 0, 1, relu, true, sep),
                                        d.erb_decode3),
              .erb_decode2 = upsample_block(c, d.erb_decode2),
              .erb_decode1 = upsample_block(c, d.erb_decode1),
              .erb_mask_output =
                  Conv2dNormAct(block_config(c.conv_kernel, ch, 1, 0, 1, c.erb_output_activation, true, sep),
                             d.erb_mask_output),
          },
      .df_decoder =
          DfDecoder{
              .df_pathway = Conv2dNormAct(block_config(pointwise, ch, 2 * c.df_order, 0, 1, relu, true, sep),
                                       d.df_pathway),
              .df_gru = SqueezedGru(gru_config(c.emb_hidden, c, c.df_gru_layers, 0), d.df_gru),
              .df_output = GroupedLinear({c.emb_hidden, 2 * c.df_order * c.df_bins, c.linear_groups}, d.df_output),
              .df_bins = c.df_bins,
              .coef_size = 2 * c.df_order,
              .activation = c.df_output_activation,
          },
      .erb_filterbank = &d.erb_filterbank,
      .log_erb = true,
      .config = c,
      .erb_inverse = &d.erb_inverse,
      .input_frame_range = input_frame_range(c),
      .target_frame_range = target_frame_range(c),
      .spectrum_scale = spectrum_scale(c),
  });
}

// Defined here because Layers is a complete type only in this source.
EnhancementNet::~EnhancementNet() = default;

const NetworkConfig& EnhancementNet::config() const { return layers_->config; }

// Gives access to the live states, in the order encoder, ERB decoder, deep-filter decoder. The
// pointers lead into layers_ and must not be used after the network is gone.
std::array<tensor::OptionalTensor*, 3> EnhancementNet::recurrent_states() {
  return {&layers_->encoder.enc_gru.state(), &layers_->erb_decoder.erb_gru.state(),
          &layers_->df_decoder.df_gru.state()};
}

// Takes the history [1, 2, num_bins, df_order], consumes it and returns the target frame [1, 2,
// num_bins, 1] in the heap arena. The GRU states belong to the network, not to the call.
Tensor EnhancementNet::forward(arena::Arenas& arenas, Tensor input) {
  Layers& net = *layers_;
  const std::size_t num_bins = net.erb_filterbank->dim(0);
  const std::size_t order = net.config.df_order;
  const auto df_bins = static_cast<std::int64_t>(net.config.df_bins);
  const float scale = net.spectrum_scale;
  NRV_ASSERT(input.rank() == 4 && input.dim(0) == 1 && input.dim(1) == 2 && input.dim(2) == num_bins &&
                 input.dim(3) == order,
             "Unexpected network input shape %s, expected [1, 2, %zu, %zu]",
             tensor::format_shape(input.shape()).c_str(), num_bins, order);

  // Scaled copy of the whole history.
  Tensor x = input.to_contiguous(arenas.stack);
  // Adding -0 leaves every product as it is, -0 included.
  tensor::ops::kernels::active().scale_shift(x.data(), x.data(), x.len(), scale, -0.0f);

  // Features of the input frames: ERB band powers and the complex low bins.
  const auto in_start = static_cast<std::int64_t>(net.input_frame_range.start);
  const auto in_end = static_cast<std::int64_t>(net.input_frame_range.end);
  Tensor v = x.slice_view({{0, SLICE_END}, {0, SLICE_END}, {0, SLICE_END}, {in_start, in_end}})
                 .to_contiguous(arenas.stack);
  Tensor feat = erb_features(arenas, v, *net.erb_filterbank, net.log_erb);
  Tensor v_by_frame = v.permute({0, 1, 3, 2}, arenas);
  Tensor dff = v_by_frame.slice_view({{0, SLICE_END}, {0, SLICE_END}, {0, SLICE_END}, {0, df_bins}})
                   .to_contiguous(arenas.stack);

  EncoderOutput enc = net.encoder.forward(arenas, std::move(feat), std::move(dff));
  // enc.emb is lent to this decoder and moved only into the next one, so the two calls cannot be
  // swapped as written.
  Tensor gains = net.erb_decoder.forward(arenas, enc.emb, std::move(enc.e0), std::move(enc.e1), std::move(enc.e2),
                                         std::move(enc.e3));
  Tensor coef = net.df_decoder.forward(arenas, std::move(enc.emb), std::move(enc.c0));

  // Deep filter over all history frames of the low bins.
  coef.squeeze(1);
  // coef is now [1, df_bins, 2 * df_order] with real and imaginary parts alternating. Splitting
  // off a last axis of 2 separates them: value 7 of a bin becomes tap 3, part 1.
  coef.unflatten(2, 2);
  Tensor taps = coef.permute({0, 3, 1, 2}, arenas);
  // A view is enough because the filter reads through strides; x must stay alive until that is
  // done.
  Tensor low = x.slice_view({{0, SLICE_END}, {0, SLICE_END}, {0, df_bins}, {0, SLICE_END}});
  Tensor filtered = complex_spectrogram_filter(arenas, taps, low);

  // The target frame with its low bins replaced by the filtered ones.
  const auto target_start = static_cast<std::int64_t>(net.target_frame_range.start);
  const auto target_end = static_cast<std::int64_t>(net.target_frame_range.end);
  Tensor high = x.slice_view({{0, SLICE_END}, {0, SLICE_END}, {df_bins, SLICE_END}, {target_start, target_end}})
                    .to_contiguous(arenas.stack);
  // Low bins come first, so the position on axis 2 is again the spectrum bin: 96 filtered and 385
  // high bins make 481.
  Tensor merged = tensor::ops::concat_on_axis(arenas, {&filtered, &high}, 2);

  Tensor by_bin = merged.permute({0, 1, 3, 2}, arenas);
  Tensor product = apply_erb_mask(arenas, by_bin, std::move(gains), *net.erb_inverse);

  Tensor out = arenas.heap.allocate_tensor({1, 2, num_bins, 1});
  tensor::ops::permute_copy(product, out, {0, 1, 3, 2});
  // Undoes the scale applied to x, so the output is on the input's scale.
  tensor::ops::kernels::active().divide(out.data(), out.data(), out.len(), scale);
  product.release();

  // Released from newest to oldest, the reverse of how they were made; a new temporary should keep
  // its place in that order.
  by_bin.release();
  merged.release();
  high.release();
  filtered.release();
  taps.release();
  coef.release();
  v_by_frame.release();
  v.release();
  x.release();
  input.release();
  return out;
}

}  // namespace zubrik::custom_layers
