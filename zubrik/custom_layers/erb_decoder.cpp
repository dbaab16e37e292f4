#include "zubrik/custom_layers/erb_decoder.hpp"

#include <cstdint>

#include "zubrik/assert.hpp"

namespace zubrik::custom_layers {

using tensor::Tensor;

Tensor ErbDecoder::forward(arena::Arenas& arenas, const Tensor& emb, Tensor e0, Tensor e1, Tensor e2, Tensor e3) {
  // emb also feeds the deep-filter decoder, so the recurrent layer gets a copy.
  Tensor emb2 = emb.to_contiguous(arenas.stack);
  NRV_ASSERT(e3.rank() == 4, "Unexpected input shape");
  const auto batch = static_cast<std::int64_t>(e3.dim(0));
  const auto frames = static_cast<std::int64_t>(e3.dim(2));
  const auto bands = static_cast<std::int64_t>(e3.dim(3));

  Tensor d = erb_gru.forward(arenas, std::move(emb2));
  d.reshape({batch, frames, bands, -1});
  Tensor decoded = d.permute({0, 3, 1, 2}, arenas);
  d.release();

  // At each resolution the pathway output of the encoder's skip input is the
  // accumulator of the sum, which the next stage consumes.
  const auto stage = [&](const Conv2dNormAct& pathway, Tensor skip, const auto& next) {
    Tensor s = pathway.forward(arenas, std::move(skip));
    s.add_assign(decoded);
    decoded.release();
    decoded = next.forward(arenas, std::move(s));
  };
  stage(erb_pathway3, std::move(e3), erb_decode3);
  stage(erb_pathway2, std::move(e2), erb_decode2);
  stage(erb_pathway1, std::move(e1), erb_decode1);
  stage(erb_pathway0, std::move(e0), erb_mask_output);
  return decoded;
}

}  // namespace zubrik::custom_layers
