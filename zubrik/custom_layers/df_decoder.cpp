/*
 * Forms the filter taps as the sum of two branches, a recurrent one over emb with a grouped output
 * and activation, and a convolution pathway over c0.
 */
#include "zubrik/custom_layers/df_decoder.hpp"

#include <cstdint>

#include "zubrik/assert.hpp"

namespace zubrik::custom_layers {

using tensor::Tensor;

Tensor DfDecoder::forward(arena::Arenas& arenas, Tensor emb, Tensor c0) {
  NRV_ASSERT(emb.rank() >= 2, "Unexpected input shape %s", tensor::format_shape(emb.shape()).c_str());
  // Read before emb is moved away below; coef is reshaped with them.
  const auto batch = static_cast<std::int64_t>(emb.dim(0));
  const auto frames = static_cast<std::int64_t>(emb.dim(1));

  Tensor c = df_gru.forward(arenas, std::move(emb));
  Tensor p = df_pathway.forward(arenas, std::move(c0));
  // Channels go last so the pathway matches the [B, T, D, coef_size] layout of coef for the
  // addition.
  Tensor pp = p.permute({0, 2, 3, 1}, arenas);
  Tensor coef = df_output.forward(arenas, std::move(c));

  switch (activation) {
    case layers::Activation::Tanh: layers::tanh_in_place(coef); break;
    case layers::Activation::Linear: break;
    default:
      NRV_ASSERT(false, "Unsupported activation %s in DfDecoder", layers::activation_name(activation));
  }

  coef.reshape({batch, frames, static_cast<std::int64_t>(df_bins), static_cast<std::int64_t>(coef_size)});
  coef.add_assign(pp);
  pp.release();
  p.release();
  return coef;
}

}  // namespace zubrik::custom_layers
