/*
 * Decides whether a parsed model definition can be run, answering with a reason for refusal or
 * with nothing. The checks go from cheap to costly: plain limits and hop length, network
 * configuration, filterbank size, the network's own build checks, estimated work per second, and
 * last a trial hop whose arena use is compared with the sizes the model states. The order matters,
 * because later steps divide by, allocate from or run on values that earlier ones have accepted.
 */
#include "processor/model_check.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "processor/stream_layout.hpp"
#include "zubrik/arena/arena.hpp"
#include "zubrik/custom_layers/enhancement_net.hpp"

namespace processor {

namespace {

using nrvmodel::deserialization::ModelDefinition;
using zubrik::arena::Arenas;
using zubrik::custom_layers::EnhancementNet;
using zubrik::custom_layers::NetworkConfig;
using zubrik::custom_layers::NetworkDefinition;
using Limits = ModelLimits;

// The attribute lets the compiler check arguments against the format. Longer messages are cut to
// 255 characters plus the terminator.
[[gnu::format(printf, 1, 2)]] std::string text(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

struct Bound {
  const char* name;
  std::size_t value;
  std::size_t min;
  std::size_t max;
};

// Both ends of a bound are allowed. Only the first violation in list order is reported, so the
// order of the entries decides which message a model with several defects gets.
std::optional<std::string> outside(std::initializer_list<Bound> bounds) {
  for (const Bound& b : bounds) {
    if (b.value < b.min || b.value > b.max) {
      return text("%s %zu lies outside %zu..%zu", b.name, b.value, b.min, b.max);
    }
  }
  return std::nullopt;
}

std::optional<std::string> timing_refusal(const ModelDefinition& d) {
  // The minimum of 2 bins also keeps num_bins - 1, the divisor for the hop rate in
  // network_refusal(), above zero.
  if (auto refusal = outside({{"sample_rate", d.sample_rate, 1, Limits::max_sample_rate},
                              {"num_bins", d.num_bins, 2, Limits::max_num_bins},
                              {"delay_hops", d.delay_hops, 0, Limits::max_delay_hops},
                              {"persistent_arena_bytes", d.persistent_arena_bytes, 0, Limits::max_arena_bytes},
                              {"stack_arena_bytes", d.stack_arena_bytes, 0, Limits::max_arena_bytes},
                              {"heap_arena_bytes", d.heap_arena_bytes, 0, Limits::max_arena_bytes}})) {
    return refusal;
  }
  const ModelTiming timing{d.sample_rate, d.num_bins, d.delay_hops};
  // A hop must hold a sample at every rate a processor may run at.
  const std::size_t shortest_hop = hop_at_rate(timing, MIN_SAMPLE_RATE);
  const auto longest_hop = static_cast<std::size_t>(Limits::max_hop_seconds * MAX_SAMPLE_RATE);
  // The lowest rate is tested for an empty hop and the highest for one that is too long; the limit
  // in samples was cut to a whole number by the cast.
  if (shortest_hop == 0 || hop_at_rate(timing, MAX_SAMPLE_RATE) > longest_hop) {
    return text("%u bins at %u Hz give a hop of %zu samples at %u Hz, outside 1 sample..%g s", d.num_bins,
                d.sample_rate, shortest_hop, MIN_SAMPLE_RATE, Limits::max_hop_seconds);
  }
  return std::nullopt;
}

std::optional<std::string> config_refusal(const NetworkConfig& c) {
  // The hop may be as long as the transform but no longer: an fft_size of 960 allows hops of 1 to
  // 960. A zero fft_size is caught by the first entry, before it can serve as the upper end for
  // the hop.
  return outside({{"fft_size", c.fft_size, 1, Limits::max_fft_size},
                  {"hop_size", c.hop_size, 1, c.fft_size},
                  {"erb_bands", c.erb_bands, 0, Limits::max_erb_bands},
                  {"df_order", c.df_order, 0, Limits::max_df_order},
                  {"input_conv_kernel time", c.input_conv_kernel.time, 0, Limits::max_kernel_time},
                  {"input_conv_kernel frequency", c.input_conv_kernel.freq, 0, Limits::max_kernel_freq},
                  {"conv_kernel time", c.conv_kernel.time, 0, Limits::max_kernel_time},
                  {"conv_kernel frequency", c.conv_kernel.freq, 0, Limits::max_kernel_freq},
                  {"conv_channels", c.conv_channels, 0, Limits::max_conv_channels},
                  {"emb_hidden", c.emb_hidden, 0, Limits::max_emb_hidden}});
}

// Enough scratch for any single hop of a network within the limits: a loose
// multiple of its largest working sets (history, convolution columns, hidden
// states). Only bounds the measuring run; the model's own sizes are judged by
// what that run used.
std::size_t scratch_bytes(const NetworkConfig& c, std::size_t num_bins) {
  // The larger kernel of the two convolution kinds is used in each direction, so one formula
  // covers both.
  const std::size_t kt = std::max(c.input_conv_kernel.time, c.conv_kernel.time);
  const std::size_t kf = std::max(c.input_conv_kernel.freq, c.conv_kernel.freq);
  const std::size_t floats = 2 * num_bins * (c.df_order + c.erb_bands + 4) +
                             c.conv_channels * (c.erb_bands + c.df_bins + 2 * kf) * (2 * kt * kf + 8) +
                             8 * c.emb_hidden + 8 * c.df_order * c.df_bins;
  // Eight bytes per counted float is twice its real size, plus a fixed 8192 bytes. With 481 bins,
  // 32 bands, order 5, 96 df bins, 64 channels, 3x3 kernels and 256 hidden units, the count is
  // 268306 floats and the result 2154640 bytes.
  return 8 * floats + 64 * 128;
}

// Bytes one hop took from each arena: the amount in use for the persistent one, the peak for the
// other two.
struct ArenaUse {
  std::size_t persistent;
  std::size_t stack;
  std::size_t heap;
};

// One hop on a silent history; the peaks depend only on the shapes.
std::optional<ArenaUse> measure_hop(const NetworkDefinition& network, std::size_t num_bins) {
  const NetworkConfig& c = network.config;
  const std::size_t scratch = scratch_bytes(c, num_bins);
  // Each arena gets the full estimate, since the split between them is what the run is meant to
  // find out.
  auto arenas = Arenas::create(scratch, scratch, scratch);
  if (!arenas.ok()) return std::nullopt;
  EnhancementNet net(c, network);
  std::vector<float> history(2 * num_bins * c.df_order, 0.0f);
  // The tensor only borrows the history, so the vector must outlive the forward pass. Its size
  // matches the shape: 1 * 2 * num_bins * df_order.
  auto input = zubrik::tensor::Tensor::borrowed(history.data(), history.size(), {1, 2, num_bins, c.df_order});
  zubrik::tensor::Tensor out = net.forward(*arenas.value(), std::move(input));
  out.release();
  const Arenas& used = *arenas.value();
  // The figures are copied out before the states are reset and the arenas go away at return.
  const ArenaUse use{used.persistent.used(), used.stack.peak(), used.heap.peak()};
  for (auto* state : net.recurrent_states()) state->reset();
  return use;
}

// Counted in double, so that the sums and products built on it cannot wrap around as integers
// would.
double weights(const zubrik::tensor::Tensor& t) { return static_cast<double>(t.numel()); }

double weights(const zubrik::custom_layers::GroupedLinearParams& p) {
  double sum = 0.0;
  // An empty layer slot adds nothing.
  for (const auto& layer : p.layers) sum += layer ? weights(layer->weight) : 0.0;
  return sum;
}

// Adds the input projection, the output projection if there is one, and both weight matrices of
// each GRU layer present.
double weights(const zubrik::custom_layers::SqueezedGruParams& p) {
  double sum = weights(p.input) + (p.output ? weights(*p.output) : 0.0);
  for (const auto& layer : p.gru.layers) sum += layer ? weights(layer->weight_ih) + weights(layer->weight_hh) : 0.0;
  return sum;
}

template <typename Block>
double conv_weights(const Block& b) {
  // The pointwise stage is optional and adds nothing when absent.
  return weights(b.conv.weight) + (b.pointwise ? weights(b.pointwise->weight) : 0.0);
}

// Multiply-adds of one hop of a network that passed the build's checks: a
// convolution's weights at every band of its path (an over-count past the
// strided stages), every other weight once. Time per hop follows it closely
// enough to bound a call's time by the work per second.
double hop_work(const NetworkDefinition& n) {
  const NetworkConfig& c = n.config;
  const double erb_path = conv_weights(n.erb_conv0) + conv_weights(n.erb_conv1) + conv_weights(n.erb_conv2) +
                          conv_weights(n.erb_conv3) + conv_weights(n.erb_pathway3) + conv_weights(n.erb_decode3) +
                          conv_weights(n.erb_pathway2) + conv_weights(n.erb_decode2) + conv_weights(n.erb_pathway1) +
                          conv_weights(n.erb_decode1) + conv_weights(n.erb_pathway0) + conv_weights(n.erb_mask_output);
  const double df_path = conv_weights(n.df_conv0) + conv_weights(n.df_conv1) + conv_weights(n.df_pathway);
  // Convolution weights are multiplied by their path's width, so 10000 weights on a path of 32
  // bands count as 320000. The last term takes four multiplies per order and bin, as one complex
  // product needs: order 5 over 96 bins adds 1920.
  return erb_path * static_cast<double>(c.erb_bands) + df_path * static_cast<double>(c.df_bins) +
         weights(n.df_embedding) + weights(n.df_output) + weights(n.enc_gru) + weights(n.erb_gru) +
         weights(n.df_gru) + weights(n.erb_filterbank) + weights(n.erb_inverse) +
         4.0 * static_cast<double>(c.df_order * c.df_bins);
}

// Needs a definition that has a network and has passed timing_refusal(): the network pointer is
// dereferenced unchecked and num_bins - 1 is a divisor.
std::optional<std::string> network_refusal(const ModelDefinition& d) {
  const NetworkDefinition& network = *d.model.network;
  const NetworkConfig& c = network.config;
  if (auto refusal = config_refusal(c)) return refusal;
  const auto& filterbank = network.erb_filterbank;
  // A filterbank without dimensions counts as covering 0 bins, which never equals the accepted
  // minimum of 2, so it is refused without asking for a dimension it lacks.
  const std::size_t covered = filterbank.rank() >= 1 ? filterbank.dim(0) : 0;
  if (covered != d.num_bins) return text("Model has %u bins but its ERB filterbank covers %zu", d.num_bins, covered);
  // Has to pass before hop_work() and measure_hop(), which take the layers as consistent with the
  // configuration. The full qualification selects the network library's function.
  if (auto refusal = zubrik::custom_layers::network_refusal(c, network)) return refusal;

  // A hop advances num_bins - 1 samples: 481 bins at 48000 Hz give 100 hops per second, so 3
  // million multiply-adds per hop become 300 million per second.
  const double hops_per_second = static_cast<double>(d.sample_rate) / static_cast<double>(d.num_bins - 1);
  const double work = hop_work(network) * hops_per_second;
  if (work > Limits::max_work_per_second) {
    return text("work of %.3g multiply-adds per second (%.3g per hop) exceeds %.3g", work, hop_work(network),
                Limits::max_work_per_second);
  }

  // Comes last because it allocates scratch memory and really runs the network; the work limit
  // above has already bounded how long that takes. If the scratch cannot be had, the model is
  // refused as well.
  const auto use = measure_hop(network, d.num_bins);
  if (!use) return text("no scratch memory to measure a hop");
  // Each arena is judged alone: an exact fit is accepted, and spare room in one does not make up
  // for a shortage in another.
  if (d.persistent_arena_bytes < use->persistent || d.stack_arena_bytes < use->stack ||
      d.heap_arena_bytes < use->heap) {
    return text("a hop needs %zu persistent, %zu stack and %zu heap arena bytes; the model has %zu, %zu and %zu",
                use->persistent, use->stack, use->heap, d.persistent_arena_bytes, d.stack_arena_bytes,
                d.heap_arena_bytes);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> model_refusal(const ModelDefinition& definition) {
  if (auto refusal = timing_refusal(definition)) return refusal;
  // A definition without a network has nothing more to check once its timing is accepted.
  if (!definition.model.network) return std::nullopt;
  return network_refusal(definition);
}

}  // namespace processor
